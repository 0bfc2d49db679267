#pragma once
// System notifications through the desktop's notification service on the session bus
// (org.freedesktop.Notifications): each one carries a "default" action whose invocation reports
// the notification's payload.

#include "core/platform/notifier.h"
#include "engine/plugin_registry.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

namespace pevra {

class FreedesktopNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    QCoro::Task<void> start(QString appName, std::function<void(QString payload)> onClick) override;
    QCoro::Task<void> show(qint64 id, QString title, QString body, QString payload) override;
    QCoro::Task<void> cancelPayload(QString payload) override;
    QCoro::Task<void> cancelAll() override;

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QCoro::Task<void> close(uint serverId);

    QDBusConnection bus_;
    QString appName_;
    std::function<void(QString)> onClick_;
    bool markup_ = false;
    bool started_ = false;
    QHash<qint64, uint> serverIds_;   // our id -> the server's
    QHash<uint, QString> payloads_;   // the server's id -> payload
};

class NotificationsPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraNotificationsPlugin";
    void registerWith(PluginRegistrar &registrar) override;
    FreedesktopNotifier notifier;
};

} // namespace pevra
