/*
 * Translates method calls and replies to and from the messenger's bytes with StandardCodec.
 * Incoming calls are decoded before the handler sees them, outgoing calls get their reply decoded
 * before the callback does, and invoke() puts a coroutine on top of that callback.
 */
#include "engine/method_channel.h"

namespace pevra {

MethodChannel::MethodChannel(Messenger &messenger, QString name)
    : messenger_(&messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(CallHandler handler) {
    if (!messenger_) return;
    if (!handler) {
        // The empty handler is passed on as it is, because the wrapper lambda below would count as
        // a handler and keep the channel registered.
        messenger_->setHandler(name_, {});
        return;
    }
    messenger_->setHandler(
        name_, [handler = std::move(handler)](const QByteArray &message,
                                              std::shared_ptr<Messenger::Responder> responder) {
            // Holding the responder lets the handler keep this function and answer later. If all
            // copies go unanswered, the empty reply reaches the caller as not implemented.
            ReplyFn reply = [responder](MethodReply r) { responder->send(StandardCodec::encodeReply(r)); };
            const auto call = StandardCodec::decodeMethodCall(message);
            if (!call) {
                reply(MethodReply::error(QStringLiteral("bad_call"), QStringLiteral("Malformed method call")));
                return;
            }
            handler(*call, std::move(reply));
        });
}

void MethodChannel::invokeMethod(const QString &method, const ChannelValue &arguments, ReplyFn onReply) {
    if (!messenger_) {
        // With the messenger gone the callback runs inside this call, not on a later turn.
        if (onReply) onReply(MethodReply::notImplemented());
        return;
    }
    Messenger::ReplyCallback decode;
    if (onReply) {
        decode = [onReply = std::move(onReply)](const QByteArray &bytes) {
            auto reply = StandardCodec::decodeReply(bytes);
            onReply(reply ? std::move(*reply)
                          : MethodReply::error(QStringLiteral("bad_reply"), QStringLiteral("Malformed reply")));
        };
    }
    messenger_->send(name_, StandardCodec::encodeMethodCall({method, arguments}), std::move(decode));
}

namespace {

struct ReplyAwaiter {
    MethodChannel *channel;
    QString method;
    ChannelValue arguments;
    std::optional<MethodReply> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        channel->invokeMethod(method, arguments, [this, handle](MethodReply reply) {
            // Stored before resuming, since await_resume() reads it at once. Nothing may touch the
            // awaiter after resume(), which can end the coroutine that holds it.
            result = std::move(reply);
            handle.resume();
        });
    }
    MethodReply await_resume() { return result ? std::move(*result) : MethodReply::notImplemented(); }
};

} // namespace

QCoro::Task<MethodReply> MethodChannel::invoke(QString method, ChannelValue arguments) {
    // Copies of the channel's name and messenger, so the channel object may go meanwhile.
    // The awaiter is a named local: g++ 12 may destroy a temporary awaiter twice.
    MethodChannel self = *this;
    ReplyAwaiter awaiter{&self, std::move(method), std::move(arguments), std::nullopt};
    MethodReply reply = co_await awaiter;
    co_return reply;
}

} // namespace pevra
