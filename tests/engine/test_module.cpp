// A stand-in application module: fills the view and answers "arguments" on "test/module".
#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"

#include <QLabel>

extern "C" __attribute__((visibility("default"))) int pevra_app_main(pevra::EngineContext *context) {
    using namespace pevra;
    const QStringList arguments = context->arguments();
    if (arguments.contains(QStringLiteral("fail"))) return 1;
    // The handler lives in the messenger; the channel is only the way to install it.
    MethodChannel channel(context->messenger(), QStringLiteral("test/module"));
    channel.setMethodCallHandler([arguments](const MethodCall &, MethodChannel::ReplyFn reply) {
        ChannelList list;
        for (const auto &a : arguments) list.push_back(ChannelValue(a));
        reply(MethodReply::success(ChannelValue(std::move(list))));
    });
    context->view()->setContent(new QLabel(QStringLiteral("module")));
    return 0;
}
