#pragma once
// The dark layer the story viewer sits on, and the short notice at the foot of the window.

#include "ui/kit/layers.h"

#include <exception>

class QLayout;

namespace pevra {

class StoryLayer : public ModalLayer {
    Q_OBJECT
public:
    StoryLayer(QWidget *anchor, int maxWidth);

protected:
    void paintEvent(QPaintEvent *) override;
};

// Empties a layout; its widgets are hidden at once (they are deleted a turn later).
void clearLayout(QLayout *layout, const QWidget *keep = nullptr);

// A line of text at the bottom of the window that goes by itself after a few seconds.
void showStoryNotice(QWidget *anchor, const QString &text);

} // namespace pevra
