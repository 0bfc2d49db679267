/*
 * Checks when QtTray creates an icon, and that its menu entries and icon activations reach the
 * callbacks passed to create. The first test swaps the availability check and needs no bus; the
 * second serves a watcher on the session bus and waits for the icon to register there. Menu
 * actions and activation signals are then fired directly on the Qt objects, so no panel or mouse
 * is involved.
 */
#include "tray/qt_tray.h"

#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

namespace pevra::test {

// The StatusNotifierWatcher a desktop panel runs: with it on the bus the tray is available.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    QStringList registered;
    FakeWatcher() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-watcher"))) {}
    ~FakeWatcher() override {
        bus_.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(bus_.name());
    }
    bool registerOnBus() {
        return bus_.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                       QDBusConnection::ExportAllSignals) &&
               bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    // Qt treats the tray as available only if the watcher reports a host, so a false here would
    // leave the second test without an icon.
    [[nodiscard]] bool hostRegistered() const { return true; }
    [[nodiscard]] int protocolVersion() const { return 0; }
    [[nodiscard]] QStringList items() const { return registered; }

public slots:
    void RegisterStatusNotifierItem(const QString &service) { registered << service; }
    // Nothing to record: hostRegistered answers true whether or not a host has called.
    void RegisterStatusNotifierHost(const QString &) {}

private:
    QDBusConnection bus_;
};

namespace {

// Saving as ICO relies on Qt's ICO image plugin; without it the expectation fails here, before the
// tray is tried.
QString writeIcon(const TempDir &dir) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    const QString file = dir.file("pevra.ico");
    EXPECT_TRUE(image.save(file, "ICO"));
    return file;
}

TEST(QtTray, WithoutATrayNothingIsCreated) {
    TempDir dir;
    QtTray tray;
    // Qt decides once per process whether the desktop has a tray, so the desktop without one
    // is stood in for here.
    tray.available = [] { return false; };
    // The icon file is good in this call, so only the availability check can cause the refusal.
    // The later call turns it round: a tray is available but the file is missing.
    EXPECT_FALSE(tray.create(writeIcon(dir), "ПЕВРА", {{"a", {}}}, {}));
    EXPECT_FALSE(tray.icon());
    tray.available = [] { return true; };
    EXPECT_FALSE(tray.create(dir.file("missing.ico"), "ПЕВРА", {{"a", {}}}, {})) << "no icon file";
}

TEST(QtTray, RegistersWithTheWatcherAndRunsItsMenu) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    // Qt asks the watcher with blocking calls, so it answers from a thread of its own.
    QThread thread;
    thread.start();
    FakeWatcher watcher;
    // Moved before it is registered, so even the first call from the bus runs in the other thread.
    // Left in this one, the watcher could not answer while Qt blocks here waiting for it.
    watcher.moveToThread(&thread);
    ASSERT_TRUE(watcher.registerOnBus());
    // Locals go in reverse order: the tray first, while the watcher can still answer, then this
    // guard, then the watcher and the thread. The wait matters because destroying a QThread that
    // still runs aborts the program.
    struct Stop {
        QThread &t;
        ~Stop() { t.quit(); t.wait(); }
    } stop{thread};
    TempDir dir;
    QtTray tray;
    int opened = 0, quit = 0, activated = 0;
    ASSERT_TRUE(tray.create(writeIcon(dir), "ПЕВРА",
                            {{"Открыть ПЕВРА", [&] { ++opened; }}, {"Выйти из приложения", [&] { ++quit; }}},
                            [&] { ++activated; }));
    ASSERT_TRUE(tray.icon());
    EXPECT_TRUE(tray.icon()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !watcher.registered.isEmpty(); }, std::chrono::seconds(5)))
        << "the icon registers with the watcher";
    EXPECT_EQ(tray.icon()->toolTip(), "ПЕВРА");
    ASSERT_EQ(tray.icon()->contextMenu(), tray.menu());
    const QList<QAction *> actions = tray.menu()->actions();
    // Two entries give three actions, as a separator stands between them; the second callback is
    // therefore at index 2.
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Открыть ПЕВРА");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Выйти из приложения");
    // trigger() runs the connected callback before it returns, so the counters can be compared
    // without waiting.
    actions[0]->trigger();
    actions[2]->trigger();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quit, 1);
    emit tray.icon()->activated(QSystemTrayIcon::Trigger);
    emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
    emit tray.icon()->activated(QSystemTrayIcon::Context);
    // Of the three activations, Trigger and DoubleClick count and Context does not, since that one
    // asks for the menu.
    EXPECT_EQ(activated, 2);
    tray.dispose();
    EXPECT_FALSE(tray.icon());
}

} // namespace
} // namespace pevra::test

#include "qt_tray_test.moc"
