/*
 * Paints the dark backdrop for story layers, and holds helpers to empty a layout and to show a
 * short notice over the host window.
 */
#include "ui/stories/story_layer.h"

#include "core/api/api_error.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace pevra {

StoryLayer::StoryLayer(QWidget *anchor, int maxWidth) : ModalLayer(anchor, Placement::centre, maxWidth) {
    setObjectName(QStringLiteral("story-layer"));
    panelLayout()->setContentsMargins(0, 0, 0, 0);
}

void StoryLayer::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 222));
    p.fillRect(panel()->geometry(), Qt::black);
}

void clearLayout(QLayout *layout, const QWidget *keep) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget(); w && w != keep) {
            w->hide();
            // Deletion waits for the event loop, so a widget may clear the layout from its own
            // signal; hiding it first keeps it off the screen meanwhile.
            w->deleteLater();
        }
        delete item;
    }
}

void showStoryNotice(QWidget *anchor, const QString &text) {
    QWidget *host = layerHost(anchor);
    if (!host) return;
    auto *label = new QLabel(text, host);
    label->setObjectName(QStringLiteral("story-notice"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("background: rgba(20,20,24,230); color: white; padding: 10px 18px;"
                                        " border-radius: 10px;"));
    label->adjustSize();
    // Centred, 24 px above the bottom edge: a 200x40 label in an 800x600 host lands at (300, 536).
    label->move((host->width() - label->width()) / 2, host->height() - label->height() - 24);
    label->show();
    label->raise();
    // With the label as context, the timer is dropped if the host destroys the label first.
    QTimer::singleShot(2500, label, &QObject::deleteLater);
}

} // namespace pevra
