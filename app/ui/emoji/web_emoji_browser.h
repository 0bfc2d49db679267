#pragma once
// The searchable emoji panel of the message picker: a search field, category tabs with a
// skin-tone switch, and one painted, virtualised grid of emoji pictures. Only the rows in view
// are painted; each picture is decoded once at cell size and kept.

#include "core/emoji/web_emoji_catalog.h"

#include <QAbstractScrollArea>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QStackedLayout;

namespace pevra {

class EmojiPreferences;
class PevraStickers;

// Metrics of the browser.
struct EmojiBrowserMetrics {
    static constexpr int kStripHeight = 42;
    static constexpr int kTabIcon = 20;
    static constexpr int kToneWidth = 34;
    static constexpr int kToneDot = 18;
    static constexpr int kCellHeight = 44;
    static constexpr int kCellGap = 2;
    static constexpr int kMargin = 8;
    static constexpr int kPicture = 34;
    static constexpr int kWideFrom = 350;
};

struct EmojiTab {
    int category;
    const char *tooltip;
    const char *icon;
};
// Tab 0 is the recent-and-default list (category -1), then the nine catalog categories.
[[nodiscard]] const QList<EmojiTab> &emojiTabs();

// Pure rules of the browser's layout and tone switch.
[[nodiscard]] qreal emojiTabWidth(qreal stripWidth);
[[nodiscard]] int emojiColumns(qreal width);
[[nodiscard]] int nextTone(int toneIndex);
[[nodiscard]] QString toneTooltip(int toneIndex);
[[nodiscard]] QColor toneColor(int toneIndex);

// One cell: the emoji with the selected tone applied.
struct EmojiCell {
    QString glyph;
    QString name;
    QString image; // still picture's file inside the emoji folder
};
// The grid's cells: the catalog's filter over category, query and recent emoji, each with the
// tone applied (a recent emoji that already carries a tone keeps its own).
[[nodiscard]] QList<EmojiCell> emojiCells(int category, const QString &query, const QStringList &recent,
                                          int toneIndex);

// The painted grid.
class EmojiGridView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit EmojiGridView(QWidget *parent = nullptr);
    void setCells(QList<EmojiCell> cells);
    void setPreferences(EmojiPreferences *prefs);
    [[nodiscard]] const QList<EmojiCell> &cells() const { return cells_; }
    [[nodiscard]] int columns() const;
    // In viewport coordinates; -1 / empty outside the cells.
    [[nodiscard]] int cellAt(QPoint pos) const;
    [[nodiscard]] QRect cellRect(int index) const;
    void scrollToTop();

signals:
    void picked(const QString &glyph);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    bool viewportEvent(QEvent *) override;

private:
    void relayout();
    [[nodiscard]] qreal cellWidth() const;

    QList<EmojiCell> cells_;
    QPointer<EmojiPreferences> prefs_;
    int pressed_ = -1;
};

class WebEmojiBrowser : public QWidget {
    Q_OBJECT
public:
    WebEmojiBrowser(PevraStickers *stickers, std::function<void(QString)> onPick, QWidget *parent = nullptr);

    [[nodiscard]] int category() const { return category_; }
    [[nodiscard]] int toneIndex() const { return tone_; }
    [[nodiscard]] QLineEdit *search() const { return search_; }
    [[nodiscard]] EmojiGridView *grid() const { return grid_; }
    // Tab i of emojiTabs() is selected (the search is empty and its category is current).
    [[nodiscard]] bool tabSelected(int tab) const;
    void selectTab(int tab);
    void cycleTone();
    void resetScroll();
    // Picks a glyph as a tap on its cell does.
    void pick(const QString &glyph);

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void rebuild();
    void loadCatalog();

    QPointer<PevraStickers> stickers_;
    std::function<void(QString)> onPick_;
    int category_ = 0;
    int tone_ = 0;
    QStackedLayout *stack_ = nullptr;
    QWidget *body_ = nullptr;
    QLabel *status_ = nullptr;
    QWidget *spinner_ = nullptr;
    QLineEdit *search_ = nullptr;
    QWidget *strip_ = nullptr;
    QList<QWidget *> tabs_;
    QWidget *toneButton_ = nullptr;
    EmojiGridView *grid_ = nullptr;
    QLabel *empty_ = nullptr;
};

} // namespace pevra
