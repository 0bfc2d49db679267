#pragma once
// One line of plain text cut with an ellipsis to the width it gets. Texts from outside (names,
// bodies, quotes) go through it: it paints, it never interprets markup.

#include <QColor>
#include <QWidget>

#include <optional>

namespace pevra {

class LineLabel : public QWidget {
    Q_OBJECT
public:
    LineLabel(QString text, int pixelSize, bool bold, QWidget *parent = nullptr);
    void setText(const QString &text);
    [[nodiscard]] const QString &text() const { return text_; }
    // None: the theme's text colour.
    void setColor(std::optional<QColor> color);
    [[nodiscard]] std::optional<QColor> color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString text_;
    std::optional<QColor> color_;
};

} // namespace pevra
