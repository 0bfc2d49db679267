/*
 * Gathers redraw requests into one pending frame, paints the content on screen or into an image,
 * then runs the waiting callbacks and emits frameDrawn().
 */
#include "engine/engine_view.h"

#include <QImage>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

namespace pevra {

EngineView::EngineView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setFocusPolicy(Qt::StrongFocus);
}

void EngineView::setContent(QWidget *root) {
    // Setting the same root again must stop here, or the widget would be deleted and then used.
    if (root == content_) return;
    delete content_;
    content_ = root;
    if (content_) {
        content_->setParent(this);
        content_->setGeometry(rect());
        content_->show();
        setFocusProxy(content_);
    }
    forceRedraw();
}

void EngineView::addNextFrameCallback(std::function<void()> callback) {
    if (callback) nextFrame_.push_back(std::move(callback));
}

void EngineView::forceRedraw() {
    if (frameScheduled_) return;
    frameScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before drawing, so that a callback can ask for another frame.
        frameScheduled_ = false;
        drawFrame();
    });
}

void EngineView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
}

void EngineView::drawFrame() {
    // Waiting callbacks stay queued until there is content.
    if (!content_) return;
    if (isVisible()) {
        repaint();
    } else {
        // Not on screen yet: draw into an image so layout and painting really happen.
        QImage frame(size().expandedTo(QSize(1, 1)) * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        frame.setDevicePixelRatio(devicePixelRatioF());
        frame.fill(Qt::transparent);
        render(&frame, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    ++frames_;
    // The list is moved out first: a callback added while these run waits for the following frame
    // and does not disturb the loop.
    auto callbacks = std::move(nextFrame_);
    nextFrame_.clear();
    for (auto &callback : callbacks) callback();
    emit frameDrawn();
}

} // namespace pevra
