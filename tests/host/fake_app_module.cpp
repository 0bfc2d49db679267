// A stand-in application module for the host's process tests. It takes commands on standard
// input, one a line, and reports on standard output:
//   frame            fill the view (the first frame follows)
//   dark true|false|one|none    call "setDarkTitlebar" with a boolean, the integer 1 or nothing
//   call NAME        call another method on "pevra/window"
//   minimize | hide | prevent | close | destroy    act on the window
// Reports: "ready", "reply success|error CODE MESSAGE|notimplemented", "event shown|hidden|
// normal|minimized|active", "wm close".
// With PEVRA_FAKE_AUTOFRAME=1 in the environment it fills the view at once.

#include "core/platform/platform_service.h"
#include "core/platform/window_manager.h"
#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "engine/method_channel.h"

#include <QLabel>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

using namespace pevra;

void say(const QString &line) {
    std::cout << line.toStdString() << std::endl;
}

class Watcher : public QObject, public WindowListener {
public:
    using QObject::QObject;
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::Show: say("event shown"); break;
        case QEvent::Hide: say("event hidden"); break;
        case QEvent::WindowActivate: say("event active"); break;
        case QEvent::WindowStateChange: {
            auto *w = qobject_cast<QWidget *>(watched_);
            say(w && w->isMinimized() ? "event minimized" : "event normal");
            break;
        }
        default: break;
        }
        return false;
    }
    void onWindowClose() override { say("wm close"); }
    QObject *watched_ = nullptr;
};

// Owned by the view, as the application's root widget is; it goes while the services live.
struct FakeApp : QObject {
    EngineContext *context;
    MethodChannel channel;
    Watcher watcher;
    QString buffer;
    bool listening = false;

    explicit FakeApp(EngineContext *c)
        : QObject(c->view()), context(c), channel(c->messenger(), QStringLiteral("pevra/window")) {}
    ~FakeApp() override {
        if (auto *wm = listening ? windows() : nullptr) wm->removeListener(&watcher);
    }

    WindowManager *windows() const {
        return findService<WindowManager>([this](const QString &name) { return context->service(name); });
    }

    void frame() {
        QWidget *top = context->view()->window();
        watcher.watched_ = top;
        top->installEventFilter(&watcher);
        if (auto *wm = windows(); wm && !listening) {
            wm->addListener(&watcher);
            listening = true;
        }
        auto *label = new QLabel(QStringLiteral("ПЕВРА"));
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("background:#17212b;color:#e9edf0;font-size:48px"));
        context->view()->setContent(label);
    }

    void command(const QString &line) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) return;
        const QString verb = words[0];
        const QString arg = words.value(1);
        auto report = [](MethodReply reply) {
            switch (reply.kind()) {
            case MethodReply::Kind::Success: say("reply success"); break;
            case MethodReply::Kind::NotImplemented: say("reply notimplemented"); break;
            case MethodReply::Kind::Error: say("reply error " + reply.error().code + " " + reply.error().message); break;
            }
        };
        if (verb == "frame") frame();
        else if (verb == "dark") {
            ChannelValue value;
            if (arg == "true") value = ChannelValue(true);
            else if (arg == "false") value = ChannelValue(false);
            else if (arg == "one") value = ChannelValue(std::int32_t(1));
            channel.invokeMethod(QStringLiteral("setDarkTitlebar"), value, report);
        } else if (verb == "call") channel.invokeMethod(arg, ChannelValue(), report);
        else if (verb == "minimize") context->view()->window()->showMinimized();
        else if (verb == "hide") windows()->hide();
        else if (verb == "prevent") windows()->setPreventClose(true);
        else if (verb == "close") context->view()->window()->close();
        else if (verb == "destroy") windows()->destroy();
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) int pevra_app_main(pevra::EngineContext *context) {
    auto *app = new FakeApp(context);
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context->view());
    QObject::connect(notifier, &QSocketNotifier::activated, context->view(), [app, notifier] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            notifier->setEnabled(false);
            return;
        }
        app->buffer += QString::fromUtf8(chunk, int(n));
        int end;
        while ((end = app->buffer.indexOf(QLatin1Char('\n'))) >= 0) {
            const QString line = app->buffer.left(end).trimmed();
            app->buffer.remove(0, end + 1);
            app->command(line);
        }
    });
    if (qEnvironmentVariable("PEVRA_FAKE_AUTOFRAME") == QLatin1String("1")) app->frame();
    say("ready");
    return 0;
}
