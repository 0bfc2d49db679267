#include "secret_service_store.h"
#include "secure_storage.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

namespace pevra::test {
namespace {

// A gnome-keyring-daemon of our own on the private session bus that the test runner provides,
// with a throwaway login keyring in a temporary home. An empty unlock password makes the daemon
// skip creating the login keyring, so this one-off keyring gets a fixed test password instead.
class KeyringDaemon : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty()) {
            skipReason = "no D-Bus session bus; scripts/test runs the tests under dbus-run-session";
            return;
        }
        if (SecretServiceStore::reachable()) return; // someone on this private bus already serves it
        const QString program = QStandardPaths::findExecutable("gnome-keyring-daemon");
        if (program.isEmpty()) {
            skipReason = "gnome-keyring-daemon is not installed";
            return;
        }
        home = new TempDir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home->path());
        env.insert("XDG_DATA_HOME", home->file("data"));
        env.insert("XDG_RUNTIME_DIR", home->path());
        daemon = new QProcess;
        daemon->setProcessEnvironment(env);
        daemon->start(program, {"--foreground", "--unlock", "--components=secrets"});
        if (!daemon->waitForStarted(5000)) {
            skipReason = "gnome-keyring-daemon could not start";
            return;
        }
        daemon->write("pevra-test-keyring");
        daemon->closeWriteChannel();
        if (!waitUntil(
                [] { return SecretServiceStore::reachable() || daemon->state() == QProcess::NotRunning; },
                std::chrono::seconds(10)) ||
            !SecretServiceStore::reachable()) {
            skipReason = "gnome-keyring-daemon did not offer the Secret Service: " +
                         daemon->readAllStandardError().toStdString();
            return;
        }
        // The login keyring, the default collection, appears shortly after the service.
        waitUntil([] { return hasLoginCollection(); }, std::chrono::seconds(5));
    }

    static bool hasLoginCollection() {
        // A plain call: an interface object would introspect, and Qt keeps what it builds from
        // that for the life of the connection.
        QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
        QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get);
        if (!reply.isValid()) return false;
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.value().variant().value<QDBusArgument>());
        for (const QDBusObjectPath &path : paths)
            if (path.path().endsWith(QLatin1String("/login"))) return true;
        return false;
    }

    static void TearDownTestSuite() {
        if (daemon) {
            daemon->terminate();
            if (!daemon->waitForFinished(3000)) daemon->kill();
            daemon->waitForFinished(3000);
            delete daemon;
            daemon = nullptr;
        }
        delete home;
        home = nullptr;
    }

    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    }

    static inline QProcess *daemon = nullptr;
    static inline TempDir *home = nullptr;
    static inline std::string skipReason;
};

TEST_F(KeyringDaemon, StoresReadsAndRemovesValues) {
    SecretServiceStore store;
    const QString key = "pevra.native.state.v1.test-" + QString::number(QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(await(store.read(key)), std::nullopt);
    await(store.write(key, "{\"drafts\":\"Привет\"}"));
    EXPECT_EQ(await(store.read(key)), QString("{\"drafts\":\"Привет\"}"));
    await(store.write(key, "second"));
    EXPECT_EQ(await(store.read(key)), QString("second"));
    // Keys that differ only by a leading dot stay apart.
    await(store.write("." + key, "dotted"));
    EXPECT_EQ(await(store.read(key)), QString("second"));
    await(store.remove(key));
    await(store.remove(key));
    EXPECT_EQ(await(store.read(key)), std::nullopt);
    EXPECT_EQ(await(store.read("." + key)), QString("dotted"));
    await(store.remove("." + key));
}

TEST_F(KeyringDaemon, IsTheChosenBackend) {
    auto store = makeProtectedStore();
    EXPECT_TRUE(dynamic_cast<SecretServiceStore *>(await(store->backend())));
}

} // namespace
} // namespace pevra::test
