#pragma once
// A method channel: calls and replies in the standard method codec over one named channel.

#include "engine/messenger.h"
#include "engine/standard_codec.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <optional>

namespace pevra {

class MethodChannel {
public:
    using ReplyFn = std::function<void(MethodReply)>;
    using CallHandler = std::function<void(const MethodCall &call, ReplyFn reply)>;

    MethodChannel(Messenger &messenger, QString name);

    [[nodiscard]] const QString &name() const { return name_; }

    // Installs the handler of this channel's name (an empty one removes it). A call that does
    // not decode is answered with the error "bad_call".
    void setMethodCallHandler(CallHandler handler);

    // Sends a call; onReply gets the decoded reply (not-implemented without a handler, the
    // error "bad_reply" when the reply does not decode).
    void invokeMethod(const QString &method, const ChannelValue &arguments, ReplyFn onReply = {});

    // The same, awaited. Never throws: the reply says how the call went.
    QCoro::Task<MethodReply> invoke(QString method, ChannelValue arguments = {});

private:
    QPointer<Messenger> messenger_;
    QString name_;
};

} // namespace pevra
