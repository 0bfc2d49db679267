// pevra_native as a user meets it: started twice, without its module, and in a real X session.

#include "process_fixtures.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// The build passes in the path of the program under test. Its application module reads commands
// such as "hide" on standard input and reports each window event and reply as a line of output, so
// the tests steer and watch it through those two pipes.
const QString kHost = QStringLiteral(PEVRA_FAKE_HOST);
// HostOnX finds the window by this title. The fake module's label shows the same text, but it is
// the host that has to set the title.
const QString kTitle = QStringLiteral("ПЕВРА");

// A private runtime directory per test, so instances of other tests never meet.
struct Session {
    // Tests create the Session before any Child, so the directory outlives the Child objects that
    // use it.
    TempDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    Session() {
        // The XDG base directory specification asks for owner-only access (0700) to the runtime
        // directory.
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        environment.insert("XDG_CONFIG_HOME", runtime.file("config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Keeps the host off the session bus of whoever runs the tests; HostOnX puts in the
        // address of its own bus when it has one.
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
    }
};

// Both processes get the same XDG_RUNTIME_DIR, which is how the second can find the first. The
// module installs its event filter while it fills the view, so the first frame is asked for at
// once; without it no "event" line would come.
TEST(HostProcess, SecondInstanceAsksTheFirstToShowItselfAndExitsZero) {
    Session session;
    session.environment.insert("PEVRA_FAKE_AUTOFRAME", "1");
    Child first(kHost, session.environment);
    ASSERT_TRUE(first.waitForLine("event shown")) << first.lines().join('\n').toStdString() << first.errors().toStdString();

    // Hidden (as to the tray): a second start brings it back.
    first.send("hide");
    // The window has to be hidden before the second start, or the request to show it could arrive
    // while it is still visible and prove nothing.
    ASSERT_TRUE(first.waitForLine("event hidden"));
    {
        Child second(kHost, session.environment);
        // Waiting for the exit first means the output checked below is complete.
        EXPECT_EQ(second.waitForExit(), 0);
        EXPECT_FALSE(second.lines().contains("ready")) << "the second instance never starts the app";
    }
    EXPECT_TRUE(first.waitForLine("event shown"));

    // Minimised: restored.
    first.send("minimize");
    ASSERT_TRUE(first.waitForLine("event minimized"));
    {
        Child second(kHost, session.environment);
        EXPECT_EQ(second.waitForExit(), 0);
    }
    // The module reports any window state change that does not end minimised as "event normal".
    EXPECT_TRUE(first.waitForLine("event normal"));

    // The window's close ends the first instance with 0, and the lock is free again.
    first.send("close");
    // A third start before this exit could still find the first instance alive and leave as a
    // second one.
    EXPECT_EQ(first.waitForExit(), 0);
    Child again(kHost, session.environment);
    EXPECT_TRUE(again.waitForLine("ready"));
}

TEST(HostProcess, CloseHeldBackWhileTheAppPreventsItThenDestroyEnds) {
    Session session;
    session.environment.insert("PEVRA_FAKE_AUTOFRAME", "1");
    Child host(kHost, session.environment);
    ASSERT_TRUE(host.waitForLine("event shown"));
    host.send("prevent");
    host.send("close");
    // The line shows that the close has reached the app. The 300 ms below therefore measure a
    // close held back, not a command still waiting to be read.
    ASSERT_TRUE(host.waitForLine("wm close"));
    // An empty result means the process was still running when the time ran out.
    EXPECT_EQ(host.waitForExit(300), std::nullopt) << "the window stays until the app acts";
    host.send("destroy");
    EXPECT_EQ(host.waitForExit(), 0);
}

TEST(HostProcess, ExitsWithOneWithoutItsApplicationModule) {
    Session session;
    Child host(QStringLiteral(PEVRA_HOST_WITHOUT_MODULE), session.environment);
    // An exact 1 tells an orderly refusal from a crash or from the 0 of a normal close.
    EXPECT_EQ(host.waitForExit(), 1);
}

// The same program on a real X server, read back from outside.
class HostOnX : public ::testing::Test {
protected:
    // The X server comes first because the host's environment and the probe both need its display.
    // A skip here also skips the test body, so the tests need not check the server again.
    void SetUp() override {
        xvfb = std::make_unique<Xvfb>();
        if (!xvfb->isRunning()) GTEST_SKIP() << "Xvfb cannot start here";
        bus = std::make_unique<DBusDaemon>();
        session.environment.insert("QT_QPA_PLATFORM", "xcb");
        session.environment.insert("DISPLAY", xvfb->display());
        // A missing bus is no reason to skip everything: the host then runs without one, and the
        // portal test checks for itself.
        if (bus->isRunning()) session.environment.insert("DBUS_SESSION_BUS_ADDRESS", bus->address());
        probe = std::make_unique<XProbe>(xvfb->display());
        ASSERT_TRUE(probe->isConnected());
    }

    // Finds the window even before it is mapped, and gives 0 if none appears within ten seconds,
    // so callers check the result before using it.
    quint32 waitForWindow() {
        quint32 window = 0;
        waitUntil([&] { return (window = probe->findWindow(kTitle)) != 0; }, std::chrono::seconds(10));
        return window;
    }

    bool waitForVariant(quint32 window, const QByteArray &value, const std::function<void()> &poke = {}) {
        // A signal may be missed while the program subscribes; send it again now and then.
        QElapsedTimer sinceLast;
        return waitUntil(
            [&] {
                // The timer is invalid at first, so the first poke goes out at once and later ones
                // more than 250 ms apart: about twenty at most in the five seconds.
                if (poke && (!sinceLast.isValid() || sinceLast.elapsed() > 250)) {
                    poke();
                    sinceLast.start();
                }
                return probe->property(window, "_GTK_THEME_VARIANT") == value;
            },
            std::chrono::seconds(5));
    }

    Session session;
    // Members are destroyed in reverse order, so the probe goes before the X server it is
    // connected to.
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<DBusDaemon> bus;
    std::unique_ptr<XProbe> probe;
};

TEST_F(HostOnX, HiddenUntilTheFirstFrameWithADarkTitleBar) {
    Child host(kHost, session.environment);
    ASSERT_TRUE(host.waitForLine("ready")) << host.errors().toStdString();
    const quint32 window = waitForWindow();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitForVariant(window, "dark"));
    // A window mapped too early can only be noticed by giving it time to happen.
    spin(std::chrono::milliseconds(300));
    EXPECT_FALSE(probe->isMapped(window)) << "no frame drawn yet";

    host.send("frame");
    EXPECT_TRUE(waitUntil([&] { return probe->isMapped(window); }));
    EXPECT_EQ(probe->geometry(window), QRect(10, 10, 1280, 720));
}

TEST_F(HostOnX, TitleBarFollowsTheWindowChannelAndThePortal) {
    if (!bus->isRunning()) GTEST_SKIP() << "dbus-daemon cannot start here";
    // The fake portal owns its name before the program starts.
    QDBusConnection portal = QDBusConnection::connectToBus(bus->address(), QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.isConnected());
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    session.environment.insert("PEVRA_FAKE_AUTOFRAME", "1");
    Child host(kHost, session.environment);
    ASSERT_TRUE(host.waitForLine("event shown")) << host.errors().toStdString();
    const quint32 window = waitForWindow();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitForVariant(window, "dark"));

    // The rows run in order on one window. "dark false" turns it light, "dark true" turns it dark
    // again, and the refused and unknown calls must leave that dark in place.
    const struct {
        const char *command;
        const char *reply;
        const char *variant;
    } calls[] = {
        {"dark false", "reply success", "light"},
        {"dark true", "reply success", "dark"},
        {"dark one", "reply error bad_argument Expected a boolean", "dark"},
        {"dark none", "reply error bad_argument Expected a boolean", "dark"},
        {"call other", "reply notimplemented", "dark"},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.command);
        host.send(c.command);
        ASSERT_TRUE(host.waitForLine("reply"));
        EXPECT_EQ(host.lines().last(), QString::fromLatin1(c.reply));
        // The program's change and our read travel on two X connections: wait for it.
        EXPECT_TRUE(waitForVariant(window, c.variant));
    }

    // The returned function runs later, inside waitForVariant, so it copies the scheme; the portal
    // connection outlives it and is held by reference.
    auto schemeChange = [&](uint scheme) {
        return [&portal, scheme] {
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                             QStringLiteral("org.freedesktop.portal.Settings"),
                                                             QStringLiteral("SettingChanged"));
            // The signal's third argument is a D-Bus variant, hence the number wrapped in
            // QDBusVariant.
            signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                   << QVariant::fromValue(QDBusVariant(scheme));
            portal.send(signal);
        };
    };
    // Each expected variant is the opposite of the one before, so no wait can succeed on a value
    // left from the previous step.
    EXPECT_TRUE(waitForVariant(window, "light", schemeChange(2))) << "prefer light";
    EXPECT_TRUE(waitForVariant(window, "dark", schemeChange(1))) << "prefer dark";
    EXPECT_TRUE(waitForVariant(window, "light", schemeChange(0))) << "no preference";
    EXPECT_TRUE(waitForVariant(window, "dark", schemeChange(1)));

    // The app's next switch sets it again (once every change sent has arrived).
    spin(std::chrono::milliseconds(400));
    host.send("dark false");
    ASSERT_TRUE(host.waitForLine("reply"));
    EXPECT_TRUE(waitForVariant(window, "light"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
}

TEST_F(HostOnX, LogicalSizeScalesWithTheDevicePixelRatio) {
    session.environment.insert("QT_SCALE_FACTOR", "1.5");
    session.environment.insert("PEVRA_FAKE_AUTOFRAME", "1");
    Child host(kHost, session.environment);
    ASSERT_TRUE(host.waitForLine("event shown")) << host.errors().toStdString();
    const quint32 window = waitForWindow();
    ASSERT_NE(window, 0u);
    // The probe reads device pixels: 1280x720 times 1.5 is 1920x1080, and the position 10,10
    // becomes 15,15.
    EXPECT_TRUE(waitUntil([&] { return probe->geometry(window).size() == QSize(1920, 1080); }))
        << probe->geometry(window).width() << "x" << probe->geometry(window).height();
    EXPECT_EQ(probe->geometry(window).topLeft(), QPoint(15, 15));
}

} // namespace
} // namespace pevra::test
