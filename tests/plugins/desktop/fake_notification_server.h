/*
 * Stands in for the desktop's notification daemon, so a test can read what a notifier sent and
 * answer it. registerOnBus has to succeed before calls can arrive; from then on Qt delivers
 * incoming method calls to the public slots, which append to the lists a test reads directly. The
 * slots never take an entry out, so whether a notification is still on screen is worked out by
 * comparing the two lists.
 */
#pragma once
// A notification server on its own connection to the session bus: it records the Notify and
// CloseNotification calls and can emit ActionInvoked as a click would.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace pevra::test {

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        uint id;
        QString app, summary, body;
        QStringList actions;
    };
    QList<Notification> notified;
    QList<uint> closed;
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

    explicit FakeNotificationServer(const QString &connectionName)
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)) {}
    ~FakeNotificationServer() override {
        bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus_.unregisterObject(path());
        // Frees the connection name: connectToBus hands back an existing connection of the same
        // name, so the next server would otherwise share this one.
        QDBusConnection::disconnectFromBus(bus_.name());
    }
    bool registerOnBus() {
        // The object is exported before the name is claimed, so a client that sees the name finds
        // something behind it.
        return bus_.isConnected() &&
               bus_.registerObject(path(), this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void click(uint id, const QString &action = QStringLiteral("default")) {
        // Built by hand since the class declares no such signal; ids that Notify never returned
        // can be sent too.
        QDBusMessage signal = QDBusMessage::createSignal(path(), QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        bus_.send(signal);
    }
    // False for an id never shown. An id once closed stays closed here, even if a later Notify
    // reuses it.
    [[nodiscard]] bool isOpen(uint id) const {
        for (const auto &n : notified)
            if (n.id == id) return !closed.contains(id);
        return false;
    }

public slots:
    QString GetServerInformation(QString &vendor, QString &version, QString &spec) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        spec = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString &app, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int) {
        // With replaces 0 the first two calls return 1 and 2; a third with replaces 1 returns 1
        // again and leaves the counter at 2.
        const uint id = replaces ? replaces : ++last_;
        notified.append({id, app, summary, body, actions});
        return id;
    }
    void CloseNotification(uint id) { closed.append(id); }

private:
    static QString path() { return QStringLiteral("/org/freedesktop/Notifications"); }
    QDBusConnection bus_;
    uint last_ = 0;
};

} // namespace pevra::test
