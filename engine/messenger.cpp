/*
 * Queues each message and each reply on the messenger's event loop. A delivery wraps the reply
 * callback in a shared Responder, which passes on one reply at most and sends an empty one when
 * its last holder drops it unanswered.
 */
#include "engine/messenger.h"

#include <QPointer>

namespace pevra {

Messenger::Responder::Responder(QPointer<Messenger> messenger, ReplyCallback onReply)
    : messenger_(std::move(messenger)), onReply_(std::move(onReply)) {}

Messenger::Responder::~Responder() {
    if (!sent_) send({});
}

void Messenger::Responder::send(const QByteArray &reply) {
    if (sent_) return;
    sent_ = true;
    // A handler may keep the responder longer than the messenger lives; the QPointer is then null
    // and the reply is dropped.
    if (messenger_ && onReply_) messenger_->deliverReply(std::move(onReply_), reply);
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

void Messenger::setHandler(const QString &channel, Handler handler) {
    if (handler)
        handlers_.insert(channel, std::move(handler));
    else
        handlers_.remove(channel);
}

bool Messenger::hasHandler(const QString &channel) const { return handlers_.contains(channel); }

void Messenger::send(const QString &channel, const QByteArray &message, ReplyCallback onReply) {
    // The handler is looked up at delivery, so one removed meanwhile is not called.
    QMetaObject::invokeMethod(
        this,
        [this, channel, message, onReply = std::move(onReply)]() mutable {
            auto responder = std::make_shared<Responder>(QPointer<Messenger>(this), std::move(onReply));
            const auto it = handlers_.constFind(channel);
            // Returning drops the only reference to the responder, and its destructor queues the
            // empty reply.
            if (it == handlers_.constEnd()) return; // the responder answers empty as it goes
            const Handler handler = *it;             // a copy: the handler may replace itself
            handler(message, std::move(responder));
        },
        Qt::QueuedConnection);
}

void Messenger::deliverReply(ReplyCallback onReply, QByteArray reply) {
    QMetaObject::invokeMethod(
        this, [onReply = std::move(onReply), reply = std::move(reply)]() { onReply(reply); },
        Qt::QueuedConnection);
}

} // namespace pevra
