// The root object and the entry: theme switch and title bar, lifecycle hand-off, the call
// layer on top, and a start-up that survives a missing emoji catalog and failing desktop
// services.

#include "app_entry.h"
#include "pevra_application.h"

#include "core/controller/pevra_controller.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/home/home.h"
#include "core/emoji/web_emoji_catalog.h"
#include "engine/engine.h"
#include "test_support.h"

#include <QGuiApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <stdexcept>

namespace pevra {
namespace {

using test::TempDir;
using test::waitUntil;

// Counts what the application asks of its parts. homeLight gains one entry for each home page
// built, so its size also shows whether the page was rebuilt.
struct Recorder {
    int initialized = 0;
    int resumed = 0;
    int flushed = 0;
    bool flushFails = false;
    std::vector<bool> homeLight;
};

// The callbacks hold references to the recorder and the theme, so both must outlive the
// application built from these parts. The tests declare them before it for that reason. A null
// messenger stands for running without a window host.
PevraApplication::Parts partsFor(Recorder &r, ThemeSetting &theme, Messenger *messenger) {
    PevraApplication::Parts parts;
    parts.initialize = [&r] { ++r.initialized; };
    parts.resume = [&r]() -> QCoro::Task<void> {
        ++r.resumed;
        co_return;
    };
    parts.flushLocalState = [&r]() -> QCoro::Task<void> {
        ++r.flushed;
        // The call is counted before it throws, so a failed flush still shows up in the counter.
        if (r.flushFails) throw std::runtime_error("disk full");
        co_return;
    };
    parts.storedLight = [&theme] { return theme.light(); };
    parts.saveTheme = [&theme](bool light) { theme.save(light); };
    parts.home = [&r](bool light, std::function<void(bool)>, QWidget *parent) {
        r.homeLight.push_back(light);
        return new QWidget(parent);
    };
    parts.messenger = messenger;
    return parts;
}

// Builds the application twice on one preferences file: first with nothing stored, then after
// light has been saved. Each time the theme must already be right after construction, with no call
// to setTheme.
TEST(PevraApplication, FirstFrameUsesTheStoredThemeDarkWhenNone) {
    TempDir dir;
    ThemeSetting theme(dir.file("prefs.ini"));
    Recorder r;
    {
        // The inner scope destroys the first application before the second one is built on the
        // same recorder and file.
        PevraApplication app(partsFor(r, theme, nullptr));
        EXPECT_FALSE(app.light());
        EXPECT_FALSE(PevraColors::of(&app).light);
        EXPECT_FALSE(PevraColors::of(app.home()).light) << "the page inside takes the look too";
        EXPECT_EQ(r.homeLight, std::vector<bool>{false});
        EXPECT_EQ(r.initialized, 1);
    }
    theme.save(true);
    r.homeLight.clear();
    PevraApplication app(partsFor(r, theme, nullptr));
    EXPECT_TRUE(app.light());
    EXPECT_TRUE(PevraColors::of(&app).light);
    EXPECT_TRUE(PevraColors::of(app.home()).light) << "the page inside takes the look too";
    EXPECT_EQ(r.homeLight, std::vector<bool>{true});
}

// Follows one switch through all its effects: the stored value, the signal, the colours and the
// message to the window host. Switching back checks that each effect also works in the other
// direction.
TEST(PevraApplication, ThemeSwitchStoresItAndRecoloursTheTitleBar) {
    TempDir dir;
    const QString file = dir.file("prefs.ini");
    ThemeSetting theme(file);
    Recorder r;
    Messenger messenger;
    MethodChannel host(messenger, QStringLiteral("pevra/window"));
    std::vector<ChannelValue> calls;
    // Every call gets a reply, but only the title bar method is recorded, so other window calls
    // cannot upset the counts.
    host.setMethodCallHandler([&](const MethodCall &call, MethodChannel::ReplyFn reply) {
        if (call.method == QLatin1String("setDarkTitlebar")) calls.push_back(call.arguments);
        reply(MethodReply::success());
    });
    PevraApplication app(partsFor(r, theme, &messenger));
    std::vector<bool> seen;
    QObject::connect(&app, &PevraApplication::themeChanged, [&](bool light) { seen.push_back(light); });

    app.setTheme(true);
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 1; }));
    // The host is told whether the bar is dark, the opposite of the light flag: setTheme(true)
    // must send false.
    EXPECT_EQ(calls[0], ChannelValue(false));
    EXPECT_TRUE(app.light());
    EXPECT_TRUE(PevraColors::of(&app).light);
    // Reads the file through a separate QSettings, so the check does not lean on the ThemeSetting
    // object that wrote it.
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("pevra.light"), QVariant(true));

    app.setTheme(false);
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls[1], ChannelValue(true));
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("pevra.light"), QVariant(false));
    EXPECT_FALSE(PevraColors::of(&app).light);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(r.homeLight.size(), 1u) << "the home page takes the theme; it is not rebuilt";
}

// The first half has no handler on the channel and the second has one that replies with an error.
// In both the theme must still change and be stored.
TEST(PevraApplication, ThemeSwitchWithoutAHostHandlerOrWithAnErrorChangesNothingElse) {
    TempDir dir;
    ThemeSetting theme(dir.file("prefs.ini"));
    Recorder r;
    Messenger messenger;
    PevraApplication app(partsFor(r, theme, &messenger));
    app.setTheme(true);
    // There is no visible result to wait for, so a fixed pause gives the unanswered call time to
    // come back and do harm if it can.
    test::spin(std::chrono::milliseconds(30));
    EXPECT_TRUE(app.light());
    EXPECT_TRUE(theme.light());

    MethodChannel host(messenger, QStringLiteral("pevra/window"));
    host.setMethodCallHandler(
        [](const MethodCall &, MethodChannel::ReplyFn reply) { reply(MethodReply::error("bad_argument")); });
    app.setTheme(false);
    test::spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(app.light());
    EXPECT_FALSE(theme.light());
}

// The expected counts are running totals. Inactive and then Hidden flush twice, giving 2, and the
// following Active adds one resume without another flush.
TEST(PevraApplication, LeavingTheForegroundFlushesAndReturningResumes) {
    TempDir dir;
    ThemeSetting theme(dir.file("prefs.ini"));
    Recorder r;
    PevraApplication app(partsFor(r, theme, nullptr));
    const struct {
        Qt::ApplicationState state;
        int resumed;
        int flushed;
    } steps[] = {
        {Qt::ApplicationInactive, 0, 1},
        {Qt::ApplicationHidden, 0, 2},
        {Qt::ApplicationActive, 1, 2},
        {Qt::ApplicationSuspended, 1, 3},
        {Qt::ApplicationActive, 2, 3},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(int(s.state));
        // Emitting the signal by hand avoids depending on real window focus. The counters are read
        // straight afterwards, so the handlers must have reached the callbacks before emit
        // returns.
        emit qGuiApp->applicationStateChanged(s.state);
        EXPECT_EQ(r.resumed, s.resumed);
        EXPECT_EQ(r.flushed, s.flushed);
    }
    // A failing flush is swallowed.
    r.flushFails = true;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    // Three flushes came from the table and the failing one makes four.
    EXPECT_EQ(r.flushed, 4);
}

// Checks that the layer covers the window and lets mouse events through, then that both still hold
// their place after a new sibling and a resize.
TEST(PevraApplication, CallLayerLiesAboveEveryScreen) {
    TempDir dir;
    ThemeSetting theme(dir.file("prefs.ini"));
    Recorder r;
    PevraApplication app(partsFor(r, theme, nullptr));
    app.resize(900, 600);
    app.show();
    ASSERT_TRUE(app.callLayer());
    EXPECT_EQ(app.callLayer()->geometry(), app.rect());
    EXPECT_TRUE(app.callLayer()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // A screen that opens a layer of its own later still lies below the call layer.
    auto *dialog = new QWidget(&app);
    dialog->show();
    // Qt stacks sibling widgets in child order with the last on top. The new dialog is appended
    // last, so the call layer has to be raised again to pass.
    ASSERT_TRUE(waitUntil([&] { return app.children().last() == app.callLayer(); }));
    app.resize(1200, 700);
    EXPECT_EQ(app.callLayer()->geometry(), QRect(0, 0, 1200, 700));
    EXPECT_EQ(app.home()->geometry(), QRect(0, 0, 1200, 700));
}

// The real entry, run by an engine with no plug-ins and no emoji catalog in its assets.
TEST(Entry, StartsWithoutTheEmojiCatalogAndDesktopServices) {
    TempDir data;
    // The catalog state is static, so a test run earlier in this process could have left it
    // loaded.
    WebEmojiCatalog::resetForTest();
    Engine engine(EngineProject::fromDataDirectory(data.path()));
    engine.setEntry(&pevra_app_main);
    bool failed = false;
    QObject::connect(&engine, &Engine::entryFailed, [&] { failed = true; });
    engine.view()->resize(800, 600);
    engine.run();
    // The content appears only once the entry has run and installed its root widget, so nothing
    // about the application can be checked before this.
    ASSERT_TRUE(waitUntil([&] { return engine.view()->content() != nullptr; }));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(WebEmojiCatalog::loaded());
    EXPECT_TRUE(WebEmojiCatalog::entries().isEmpty());
    auto *app = qobject_cast<PevraApplication *>(engine.view()->content());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->controller());
    EXPECT_FALSE(app->controller()->notice().has_value());
    // The home page follows the theme switch.
    auto *home = qobject_cast<PevraHome *>(app->home());
    ASSERT_TRUE(home);
    // The test does not set the stored theme beforehand, so it flips whatever value it finds
    // instead of assuming dark.
    const bool stored = ThemeSetting().light();
    EXPECT_EQ(home->light(), stored);
    app->setTheme(!stored);
    EXPECT_EQ(home->light(), !stored);
    EXPECT_EQ(ThemeSetting().light(), !stored);
    EXPECT_TRUE(waitUntil([&] { return engine.view()->framesDrawn() >= 1; }));
}

// Replaces the start of the desktop services with one that fails. The window content must appear
// all the same, and the failure reaches the user only as a notice on the controller.
TEST(Entry, DesktopServicesThatFailToStartLeaveAWorkingAppWithTheNotice) {
    TempDir data;
    Engine engine(EngineProject::fromDataDirectory(data.path()));
    EntryHooks hooks;
    bool started = false;
    hooks.startDesktopServices = [&started](PevraController &) -> QCoro::Task<void> {
        started = true;
        throw std::runtime_error("no window manager");
        // Never reached, but it makes the lambda a coroutine. The exception is then kept in the
        // returned task and appears when that is awaited, not at the call itself.
        co_return;
    };
    // Calls the entry directly, without engine.run(), because the hooks are passed as an argument.
    detach(pevra::main(engine, std::move(hooks)));
    ASSERT_TRUE(waitUntil([&] { return engine.view()->content() != nullptr; }));
    EXPECT_TRUE(started);
    auto *app = qobject_cast<PevraApplication *>(engine.view()->content());
    ASSERT_TRUE(app && app->controller());
    EXPECT_EQ(app->controller()->notice(),
              QStringLiteral("Не все системные функции доступны. Переписка продолжает работать."));
}

} // namespace
} // namespace pevra
