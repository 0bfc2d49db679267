#pragma once
// What every side panel and its dialogs share: the right-side sheet with a back button, the
// rows and group cards of the settings lists, the small form dialog whose buttons the caller
// closes, confirmations, the snack bar and a few text helpers.

#include "core/model/chat.h"
#include "core/stickers/pevra_stickers.h" // failureText
#include "ui/kit/layers.h"

#include <QCheckBox>
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class QScrollArea;

namespace pevra {

class PevraController;

struct PanelMetrics {
    static constexpr int kWidth = 400;
    static constexpr int kFullWidthBelow = 761;
    static constexpr int kHeader = 56;
    static constexpr int kTile = 30;
    static constexpr int kRowHeight = 48;
    static constexpr int kDividerIndent = 56;
    static constexpr int kGroupRadius = 16;
    static constexpr int kSnackMs = 4000;
};

// The sheet's width in a window of this width: all of it when the window is one column.
[[nodiscard]] int panelWidth(int windowWidth);

// The tone's colour; a tone not in the table is purple.
[[nodiscard]] QRgb toneColor(const QString &tone);

// User-perceived characters, as the limits of names and titles count them.
[[nodiscard]] int graphemeCount(const QString &text);
// The longest prefix of text holding at most max user-perceived characters.
[[nodiscard]] QString graphemePrefix(const QString &text, int max);
// Keeps the field at most max user-perceived characters long, whatever is typed or pasted.
void limitGraphemes(QLineEdit *field, int max);
void limitGraphemes(QPlainTextEdit *field, int max);

// A vertical scroll area without a frame over the panel's background, holding content.
[[nodiscard]] QScrollArea *panelScroll(QWidget *content = nullptr, QWidget *parent = nullptr);
// Puts a rebuilt list into the scroll area. The old one goes later, not at once: the tap that
// asked for the rebuild may still be running in one of its rows.
void replaceContent(QScrollArea *scroll, QWidget *content);

// The frameless look of panelScroll for a scroll area made elsewhere.
void stylePanelScroll(QScrollArea *scroll);

// The first chat of the controller's list with this id.
[[nodiscard]] std::optional<Chat> chatById(const PevraController *controller, const QString &id);


// Lays the layer out again a turn later, once the content it was just given has shown.
void fitLater(ModalLayer *layer);
// Gives w the keyboard focus once the layer that was just opened has taken it.
void focusLater(QWidget *w);

// A label that never reads its text as markup.
[[nodiscard]] QLabel *plainLabel(const QString &text, QWidget *parent, const QString &role = {},
                                 int pixelSize = 0, bool bold = false);

// The side panel: a full-height sheet at the right edge with a back button and the title.
// Escape, a click outside and "Назад" close it; destroyed() follows every close.
class PanelFrame : public ModalLayer {
    Q_OBJECT
public:
    PanelFrame(QWidget *anchor, const QString &title, QWidget *body);
    [[nodiscard]] QWidget *body() const { return body_; }
    void closePanel() { finish(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit();
    QWidget *body_;
    bool fitting_ = false;
};

// Opens a side panel; the returned frame is deleted when the panel closes.
PanelFrame *panel(QWidget *anchor, const QString &title, QWidget *body);

// A row that reacts to a click (when enabled and given an action) and lights up under the pointer.
class TapTile : public QWidget {
    Q_OBJECT
public:
    explicit TapTile(std::function<void()> onTap, QWidget *parent = nullptr);
    [[nodiscard]] bool tappable() const { return bool(onTap_); }
    void tap();

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    std::function<void()> onTap_;
    bool hover_ = false;
};

// The coloured tile with a white icon at the start of a settings row.
class SettingTileIcon : public QWidget {
    Q_OBJECT
public:
    SettingTileIcon(QString icon, QString tone, QWidget *parent = nullptr);
    [[nodiscard]] QColor fill() const;
    [[nodiscard]] const QString &icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString icon_;
    QString tone_;
};

// One row of a settings list: tile, title, optional value, then the trailing control or a
// chevron. A row without a tap action does not react.
class SettingsRow : public TapTile {
    Q_OBJECT
public:
    SettingsRow(const QString &icon, const QString &title, const QString &tone, const QString &value = {},
                std::function<void()> onTap = {}, QWidget *trailing = nullptr, QWidget *parent = nullptr);
    [[nodiscard]] const QString &title() const { return title_; }
    [[nodiscard]] QString value() const;
    [[nodiscard]] bool hasChevron() const { return chevron_; }
    [[nodiscard]] QWidget *trailing() const { return trailing_; }
    [[nodiscard]] SettingTileIcon *tile() const { return tile_; }

private:
    QString title_;
    QLabel *value_ = nullptr;
    QWidget *trailing_;
    SettingTileIcon *tile_;
    bool chevron_ = false;
};

// A rounded card of rows with hairlines between neighbours (never above the first).
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingsGroup(const QList<QWidget *> &children, QWidget *parent = nullptr);
    [[nodiscard]] int dividers() const { return dividers_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int dividers_ = 0;
};

// A switch that shows the model's value: a click asks onToggle for the new value and snaps
// back at once; the switch moves only when setValue brings the model's change.
class ModelSwitch : public QWidget {
    Q_OBJECT
public:
    ModelSwitch(bool value, std::function<void(bool)> onToggle, QWidget *parent = nullptr);
    [[nodiscard]] bool value() const { return value_; }
    void setValue(bool value);
    void toggle();
    QSize sizeHint() const override { return {44, 26}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    bool value_;
    std::function<void(bool)> onToggle_;
};

// A check box drawn as the switch of the settings rows, for tiles that hold their own state.
class SwitchBox : public QCheckBox {
    Q_OBJECT
public:
    explicit SwitchBox(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {44, 26}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// A centred dialog whose buttons do not close it: the caller decides (a form that waits for the
// server stays open on failure). Escape and a click outside dismiss it.
class FormDialog : public ModalLayer {
    Q_OBJECT
public:
    FormDialog(QWidget *anchor, const QString &title, QWidget *content, int maxWidth = 420);
    QPushButton *addButton(const QString &key, const QString &text, bool primary,
                           std::function<void()> onClick);
    [[nodiscard]] QPushButton *button(const QString &key) const;

private:
    QHBoxLayout *buttons_;
};

// A dismissible confirmation with "Отмена" and a filled confirm button; the answer is true only
// for the confirm button.
void confirm(QWidget *anchor, const QString &title, const QString &text, const QString &confirmText,
             std::function<void(bool)> onAnswer);

// A short message at the bottom of the window for a few seconds; a newer one replaces it.
void showSnack(QWidget *anchor, const QString &text, int ms = PanelMetrics::kSnackMs);

} // namespace pevra
