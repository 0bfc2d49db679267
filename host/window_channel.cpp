/*
 * Connects the window method channel to a callback: the constructor installs a handler that passes
 * each call to the static handle() and replies with its result at once.
 */
#include "host/window_channel.h"

namespace pevra {

WindowChannel::WindowChannel(Messenger &messenger, std::function<void(bool dark)> setDark)
    : channel_(messenger, QString::fromLatin1(kWindowChannel)) {
    channel_.setMethodCallHandler([setDark = std::move(setDark)](const MethodCall &call, MethodChannel::ReplyFn reply) {
        reply(handle(call, setDark));
    });
}

WindowChannel::~WindowChannel() { channel_.setMethodCallHandler({}); }

MethodReply WindowChannel::handle(const MethodCall &call, const std::function<void(bool)> &setDark) {
    if (call.method != QLatin1String("setDarkTitlebar")) return MethodReply::notImplemented();
    const bool *dark = call.arguments.as<bool>();
    // Null here means the argument is not a boolean; the call is refused and setDark is not run.
    if (!dark) return MethodReply::error(QStringLiteral("bad_argument"), QStringLiteral("Expected a boolean"));
    if (setDark) setDark(*dark);
    return MethodReply::success();
}

} // namespace pevra
