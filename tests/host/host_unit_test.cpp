// The host's parts in one process: the window channel, the command line, the portal's colour
// scheme, the window manager, the URL launcher.

#include "host/host_arguments.h"
#include "host/portal_color_scheme.h"
#include "host/qt_translations.h"
#include "host/window_channel.h"
#include "process_fixtures.h"
#include "screen_info/qt_screen_info.h"
#include "test_support.h"
#include "url_launcher/desktop_url_launcher.h"
#include "window_manager/qt_window_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

namespace pevra {
namespace {

using test::await;

// Handler and caller share one Messenger, so a call takes the same route as the app's own, within
// one process. The callback stands in for the title bar and records each value it is given.
TEST(WindowChannel, AnswersTheTable) {
    Messenger messenger;
    std::vector<bool> applied;
    WindowChannel handler(messenger, [&](bool dark) { applied.push_back(dark); });
    MethodChannel app(messenger, QString::fromLatin1(kWindowChannel));

    // The last column lists the callback's calls for that row: {true} means called once with true,
    // {} means not called. Numbers, text and a list holding true are refused, not converted to a
    // boolean.
    const struct {
        const char *name;
        const char *method;
        ChannelValue argument;
        MethodReply::Kind kind;
        std::vector<bool> applied;
    } cases[] = {
        {"dark", "setDarkTitlebar", ChannelValue(true), MethodReply::Kind::Success, {true}},
        {"light", "setDarkTitlebar", ChannelValue(false), MethodReply::Kind::Success, {false}},
        {"integer 1", "setDarkTitlebar", ChannelValue(std::int32_t(1)), MethodReply::Kind::Error, {}},
        {"int64 0", "setDarkTitlebar", ChannelValue(std::int64_t(0)), MethodReply::Kind::Error, {}},
        {"text", "setDarkTitlebar", ChannelValue("true"), MethodReply::Kind::Error, {}},
        {"none", "setDarkTitlebar", ChannelValue(), MethodReply::Kind::Error, {}},
        {"list of true", "setDarkTitlebar", ChannelValue(ChannelList{ChannelValue(true)}), MethodReply::Kind::Error, {}},
        {"other method", "setLightTitlebar", ChannelValue(true), MethodReply::Kind::NotImplemented, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that a refused call cannot pass or fail on what an earlier row
        // applied.
        applied.clear();
        const MethodReply reply = await(app.invoke(QString::fromLatin1(c.method), c.argument));
        EXPECT_EQ(reply.kind(), c.kind);
        EXPECT_EQ(applied, c.applied);
        if (c.kind == MethodReply::Kind::Success) {
            // The reply confirms the switch and carries no value.
            EXPECT_TRUE(reply.value().isNull());
        }
        if (c.kind == MethodReply::Kind::Error) {
            EXPECT_EQ(reply.error().code, QStringLiteral("bad_argument"));
            EXPECT_EQ(reply.error().message, QStringLiteral("Expected a boolean"));
            EXPECT_TRUE(reply.error().details.isNull());
        }
    }
}

TEST(WindowChannel, GoneHandlerLeavesTheChannelUnanswered) {
    Messenger messenger;
    auto handler = std::make_unique<WindowChannel>(messenger, [](bool) {});
    // Destroying the handler must also take it off the messenger, or the call below would reach a
    // dead object. The caller then gets the same answer as for an unknown method.
    handler.reset();
    MethodChannel app(messenger, QString::fromLatin1(kWindowChannel));
    EXPECT_EQ(await(app.invoke("setDarkTitlebar", ChannelValue(true))).kind(), MethodReply::Kind::NotImplemented);
}

TEST(HostArguments, DropsTheProgramAndReadsStrictUtf8) {
    // The limit counts UTF-16 units, as QString does. One argument fits it exactly and is kept
    // whole; the next is five longer and loses those five.
    const QByteArray longest(kMaxArgumentUnits, 'a');
    const QByteArray tooLong(kMaxArgumentUnits + 5, 'b');
    // A pair cut in two at the limit loses its first half too.
    const QByteArray pairAtLimit = QByteArray(kMaxArgumentUnits - 1, 'c') + "\xF0\x9F\x98\x80";
    // The nine entries include the program's path but not the closing null pointer.
    const char *argv[] = {"/opt/pevra/pevra_native", "привет", "plain", "\xed\xa0\x80", "\xff", "", longest.constData(),
                          tooLong.constData(), pairAtLimit.constData(), nullptr};
    // An argument that is not valid UTF-8 becomes an empty string and is not dropped, so the
    // others keep their places: nine entries less the program give eight.
    const QStringList args = hostArguments(9, argv);
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0], QStringLiteral("привет"));
    EXPECT_EQ(args[1], QStringLiteral("plain"));
    EXPECT_EQ(args[2], QString()) << "an encoded lone surrogate";
    EXPECT_EQ(args[3], QString()) << "not UTF-8";
    EXPECT_EQ(args[4], QString());
    EXPECT_EQ(args[5].size(), kMaxArgumentUnits);
    EXPECT_EQ(args[6].size(), kMaxArgumentUnits);
    // The four last bytes are one character of two UTF-16 units, so the text is one unit over the
    // limit. A plain cut would keep half of the pair; the whole character goes, leaving the limit
    // less one.
    EXPECT_EQ(args[7], QString(kMaxArgumentUnits - 1, QLatin1Char('c')));
    // The count decides, not the array: with a count of 1 there is just the program, though more
    // entries follow.
    EXPECT_TRUE(hostArguments(1, argv).isEmpty());
}

// The file dialogs and standard buttons speak Russian like the rest of the window.
TEST(QtTranslations, QtsOwnTextsAreRussian) {
    // Installed before the dialog is built, since its buttons take their texts when they are
    // created.
    ASSERT_TRUE(installQtTranslations(*QCoreApplication::instance()));
    QFileDialog dialog;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const auto *buttons = dialog.findChild<QDialogButtonBox *>();
    ASSERT_NE(buttons, nullptr);
    // The ampersand marks the keyboard shortcut in a button's text and may stand anywhere in the
    // word, so it is removed before comparing.
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Отмена"));
}

TEST(PortalColorScheme, MapsTheSchemeValues) {
    // The result has three states: dark, not dark, and empty for a value that is no scheme at all.
    // No preference counts as not dark. The text "1" gives an empty result although QVariant could
    // convert it to a number.
    const struct {
        const char *name;
        QVariant value;
        std::optional<bool> dark;
    } cases[] = {
        {"prefer dark", QVariant(uint(1)), true},
        {"prefer light", QVariant(uint(2)), false},
        {"no preference", QVariant(uint(0)), false},
        {"signed 1", QVariant(int(1)), true},
        {"wrapped once more", QVariant::fromValue(QDBusVariant(uint(1))), true},
        {"text", QVariant(QStringLiteral("1")), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PortalColorScheme::darkFor(c.value), c.dark);
    }
}

TEST(PortalColorScheme, FollowsSettingChangedFromThePortalOnly) {
    test::DBusDaemon bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon cannot start here";
    QDBusConnection portal = QDBusConnection::connectToBus(bus.address(), QStringLiteral("unit-portal"));
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("unit-client"));
    QDBusConnection stranger = QDBusConnection::connectToBus(bus.address(), QStringLiteral("unit-stranger"));
    // Owning this name is what makes a sender the portal; the stranger sends the same signal
    // without it.
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    PortalColorScheme scheme(client);
    ASSERT_TRUE(scheme.isListening());
    std::vector<bool> seen;
    QObject::connect(&scheme, &PortalColorScheme::changed, [&](bool dark) { seen.push_back(dark); });

    // Namespace and key are parameters, so that each signal below can differ from a valid one in a
    // single respect.
    auto emitChange = [](QDBusConnection &from, const QString &nameSpace, const QString &key, uint value) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
        from.send(signal);
    };
    const QString appearance = QStringLiteral("org.freedesktop.appearance");
    emitChange(stranger, appearance, QStringLiteral("color-scheme"), 2); // not the portal
    emitChange(portal, appearance, QStringLiteral("accent-color"), 2);   // another key
    emitChange(portal, QStringLiteral("org.gnome.desktop"), QStringLiteral("color-scheme"), 2);
    // The three signals above carry 2 as well, so one let through would add another false to the
    // list. The two valid ones give false, then true, in the order they were sent.
    emitChange(portal, appearance, QStringLiteral("color-scheme"), 2);
    emitChange(portal, appearance, QStringLiteral("color-scheme"), 1);
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() >= 2; }, std::chrono::seconds(5)));
    // The wait above ends at two entries; the extra time lets a wrongly accepted signal show up as
    // a third.
    test::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    // Qt keeps connections by name for the whole process, so the names are given back for later
    // use.
    QDBusConnection::disconnectFromBus(QStringLiteral("unit-portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("unit-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("unit-stranger"));
}

// Events are kept as a list of names, so tests can compare their order and notice repeats.
struct RecordingListener : WindowListener {
    QStringList events;
    void onWindowClose() override { events << "close"; }
    void onWindowFocus() override { events << "focus"; }
    void onWindowBlur() override { events << "blur"; }
    void onWindowResize() override { events << "resize"; }
    void onWindowMaximize() override { events << "maximize"; }
    void onWindowUnmaximize() override { events << "unmaximize"; }
};

TEST(WindowManager, OperationsOnTheWindow) {
    QWidget window;
    QtScreenInfo screens;
    // The manager asks for its window through a function instead of holding a pointer, so it can
    // exist with no window, as a later test shows.
    QtWindowManager manager([&window] { return &window; }, &screens);
    manager.ensureInitialized();

    manager.setMinimumSize({200, 150});
    // 100x100 is below the minimum on both sides and is raised to 200x150.
    manager.setSize({100, 100});
    EXPECT_EQ(manager.size(), QSizeF(200, 150)) << "never below the minimum";
    manager.setSize({300, 200});
    EXPECT_EQ(manager.size(), QSizeF(300, 200));

    manager.center();
    const QRectF area = screens.primaryDisplay()->workArea;
    // The window is 300x200, so its top left corner lies 150 left of and 100 above the middle of
    // the work area.
    EXPECT_EQ(window.pos(), (area.center() - QPointF(150, 100)).toPoint());

    // Larger than the work area: its top left corner stays on screen.
    manager.setSize(area.size() + QSizeF(400, 400));
    manager.center();
    // The window is 400 larger each way, so plain centring would put its corner 200 left of and
    // 200 above the work area, with the title bar out of reach.
    EXPECT_EQ(window.pos(), area.topLeft().toPoint());

    // Maximising a hidden window does not show it.
    EXPECT_FALSE(manager.isMaximized());
    manager.maximize();
    EXPECT_TRUE(manager.isMaximized());
    EXPECT_FALSE(manager.isVisible());

    manager.show();
    EXPECT_TRUE(manager.isVisible());
    // The flag is added to the present state, so the window is minimised and maximised at once.
    // Restoring must clear the first and leave the second.
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    EXPECT_TRUE(manager.isMinimized());
    manager.restore();
    EXPECT_FALSE(manager.isMinimized());
    EXPECT_TRUE(manager.isMaximized()) << "a restored window keeps its maximised state";
    manager.hide();
    EXPECT_FALSE(manager.isVisible());
}

TEST(WindowManager, ReportsWindowEventsAndHoldsBackAPreventedClose) {
    QWidget window;
    QtWindowManager manager([&window] { return &window; }, nullptr);
    RecordingListener listener;
    manager.addListener(&listener);
    // A second entry would make each event arrive twice, and the comparisons with a single "close"
    // below would fail.
    manager.addListener(&listener); // once only
    window.show();
    // Showing the window may report events of its own, which are not under test.
    listener.events.clear();

    window.resize(900, 700);
    QCoreApplication::sendPostedEvents();
    window.setWindowState(Qt::WindowMaximized);
    window.setWindowState(Qt::WindowNoState);
    // Activation is sent by hand, so the result does not depend on whether the platform gives the
    // window focus.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    EXPECT_TRUE(listener.events.contains("resize"));
    // The pattern "maximize" also matches "unmaximize". Resize events are left out because the
    // state changes may add more of them.
    const QStringList order = listener.events.filter(QRegularExpression("maximize|focus|blur"));
    EXPECT_EQ(order, (QStringList{"maximize", "unmaximize", "focus", "blur"}));

    // Prevented: the listener hears the close and the window stays.
    manager.setPreventClose(true);
    listener.events.clear();
    // QWidget::close() returns false when the close event was ignored, which is how the manager
    // holds the window.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(listener.events, QStringList{"close"});

    // Not prevented: heard, and the window closes.
    manager.setPreventClose(false);
    listener.events.clear();
    EXPECT_TRUE(window.close());
    EXPECT_EQ(listener.events, QStringList{"close"});

    // Destroy closes even while prevented, without a close event to the listener.
    window.show();
    // Prevention is switched on again so that destroy has something to override; afterwards it is
    // off, as the last check here shows.
    manager.setPreventClose(true);
    listener.events.clear();
    manager.destroy();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(listener.events.contains("close"));
    EXPECT_FALSE(manager.isPreventClose());

    manager.removeListener(&listener);
    window.show();
    window.resize(1000, 700);
    listener.events.clear();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(listener.events.isEmpty());
}

TEST(WindowManager, WithoutAWindowItFails) {
    QtWindowManager manager([] { return nullptr; }, nullptr);
    // Setting up needs a window and throws without one, while the queries below still answer: not
    // visible, and a default QSizeF, which is an invalid size and not 0 by 0.
    EXPECT_THROW(manager.ensureInitialized(), std::runtime_error);
    EXPECT_FALSE(manager.isVisible());
    EXPECT_EQ(manager.size(), QSizeF());
}

TEST(UrlLauncher, OpensOnlyWebMailAndPhoneAddresses) {
    QList<QUrl> opened;
    // The opener is passed in, so no real program starts and the test sees exactly which addresses
    // get that far.
    DesktopUrlLauncher launcher([&](const QUrl &url) {
        opened << url;
        return true;
    });
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://example.org/a?b=c", true},
        {"HTTP://example.org", true},
        {"mailto:someone@example.org", true},
        {"tel:+79990001122", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://server/share", false},
        {"https://", false},
        {"mailto:", false},
        {"relative/path", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(launcher.canLaunch(url), c.allowed);
        opened.clear();
        EXPECT_EQ(launcher.launch(url), c.allowed);
        // A refused address must not reach the opener at all; a false result alone would not show
        // that.
        EXPECT_EQ(opened.size(), c.allowed ? 1 : 0);
    }
    DesktopUrlLauncher refusing([](const QUrl &) { return false; });
    // The address is permitted here, so the false comes from the opener and is passed on to the
    // caller.
    EXPECT_FALSE(refusing.launch(QUrl("https://example.org"))) << "no program took it";
}

} // namespace
} // namespace pevra
