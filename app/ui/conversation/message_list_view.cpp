#include "ui/conversation/message_list_view.h"

#include <QScrollBar>

namespace pevra {

struct MessageListView::Impl {
    MessageListContext context;
    MessageList messages;
    bool hasMore = false;
    bool loadingOlder = false;
    int insetTop = 0;
    int insetBottom = 0;
};

MessageListView::MessageListView(QWidget *parent) : QAbstractScrollArea(parent), d_(std::make_unique<Impl>()) {
    setObjectName(QStringLiteral("message-list"));
    setFrameShape(QFrame::NoFrame);
}

MessageListView::~MessageListView() = default;

void MessageListView::setContext(const MessageListContext &context) {
    d_->context = context;
    viewport()->update();
}

void MessageListView::setMessages(const MessageList &messages, bool hasMore, bool loadingOlder) {
    d_->messages = messages;
    d_->hasMore = hasMore;
    d_->loadingOlder = loadingOlder;
    viewport()->update();
}

void MessageListView::setInsets(int top, int bottom) {
    d_->insetTop = top;
    d_->insetBottom = bottom;
    viewport()->update();
}

qreal MessageListView::position() const { return verticalScrollBar()->maximum() - verticalScrollBar()->value(); }

qreal MessageListView::extent() const { return verticalScrollBar()->maximum(); }

void MessageListView::jumpTo(qreal position) {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() - int(position));
}

void MessageListView::animateTo(qreal position, int) { jumpTo(position); }

int MessageListView::messageCount() const { return int(d_->messages.size()); }

std::optional<QRect> MessageListView::bubbleRect(const QString &) const { return std::nullopt; }

} // namespace pevra
