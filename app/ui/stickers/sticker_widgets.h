#pragma once
// Small pieces the sticker screens share: the text tab with the selection highlight, a cell that
// reacts to taps, and the colours of filled and tinted buttons.

#include <QAbstractButton>
#include <QColor>
#include <QPushButton>
#include <QString>

#include <functional>

class QLabel;

namespace pevra {

// A text tab at least minWidth by 36 with corners of 11: selected ones on the selection
// highlight in the accent colour, others transparent and muted.
class TextTab : public QAbstractButton {
    Q_OBJECT
public:
    TextTab(const QString &text, int minWidth, QWidget *parent = nullptr);
    void setSelected(bool selected);
    [[nodiscard]] bool selected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool selected_ = false;
    int minWidth_;
};

// A plain tappable area holding other widgets, with a hover and selected highlight.
class TapCell : public QAbstractButton {
    Q_OBJECT
public:
    explicit TapCell(QWidget *parent = nullptr);
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    bool selected_ = false;
    bool hover_ = false;
};

// Push buttons in the look: filled (accent, white text) and tinted (selection, accent text).
[[nodiscard]] QPushButton *filledButton(const QString &text, QWidget *parent);
[[nodiscard]] QPushButton *tintedButton(const QString &text, QWidget *parent);
// A flat text button with an icon in the accent colour.
[[nodiscard]] QPushButton *textButton(const QString &icon, const QString &text, QWidget *parent);
// Takes a widget out of the tree now and deletes it later (it may be the one whose signal runs).
void discardWidget(QWidget *widget);
// A plain label: size in pixels, optional semi-bold, colour.
[[nodiscard]] QLabel *plainLabel(const QString &text, int pixelSize, bool bold, const QColor &color,
                                 QWidget *parent);

} // namespace pevra
