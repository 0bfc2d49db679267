/*
 * Paints a track three pixels high with an accent segment running left to right, moved by a 16 ms
 * timer that lives only while the widget is shown.
 */
#include "ui/kit/progress_line.h"

#include "ui/kit/design.h"

#include <QPainter>

namespace pevra {

ProgressLine::ProgressLine(QWidget *parent) : QWidget(parent) { setFixedHeight(3); }

void ProgressLine::showEvent(QShowEvent *) {
    if (!timer_) timer_ = startTimer(16);
}

void ProgressLine::hideEvent(QHideEvent *) {
    if (timer_) killTimer(timer_);
    timer_ = 0;
}

void ProgressLine::timerEvent(QTimerEvent *) {
    phase_ = (phase_ + 2) % 100;
    update();
}

void ProgressLine::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const PevraColors c = PevraColors::of(this);
    p.fillRect(rect(), c.selection());
    const int w = width() / 3;
    // The segment starts fully outside the left edge: at width 300 its x runs from -100 at phase 0
    // to 292 at phase 98.
    p.fillRect(QRect(phase_ * (width() + w) / 100 - w, 0, w, height()), c.accent());
}

} // namespace pevra
