/*
 * Shows notifications through the desktop's D-Bus notification service, in coroutines that await
 * the service's replies. start() must finish before show(), since it stores the click handler and
 * connects the signals. Two maps carry the state: serverIds_ leads from the caller's id to the
 * server's, and payloads_ from the server's id to the payload. show() fills both, cancelling and
 * onClosed() take entries out, and onActionInvoked() looks up the payload to hand to the click
 * handler.
 */
#include "notifications/freedesktop_notifier.h"

#include <QCoro/QCoroDBusPendingReply>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <stdexcept>

namespace pevra {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage methodCall(const QString &method) {
    return QDBusMessage::createMethodCall(FreedesktopNotifier::kService, FreedesktopNotifier::kPath, kInterface, method);
}

} // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QObject *parent) : QObject(parent), bus_(std::move(bus)) {}

QCoro::Task<void> FreedesktopNotifier::start(QString appName, std::function<void(QString)> onClick) {
    if (!bus_.isConnected()) throw std::runtime_error("no session bus");
    appName_ = std::move(appName);
    onClick_ = std::move(onClick);
    // The server's information says it is there; its capabilities whether the body is markup.
    const QDBusPendingReply<QString, QString, QString, QString> info = bus_.asyncCall(methodCall("GetServerInformation"));
    co_await info;
    if (info.isError()) throw std::runtime_error(info.error().message().toStdString());
    const QDBusPendingReply<QStringList> capabilities = bus_.asyncCall(methodCall("GetCapabilities"));
    co_await capabilities;
    // A failed query does not stop the start; it counts as no markup support, and show() then
    // sends the body unchanged.
    markup_ = !capabilities.isError() && capabilities.value().contains(QStringLiteral("body-markup"));
    // A repeated start() renews the name, handler and markup flag but leaves the signal
    // connections as they are.
    if (!started_) {
        bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onClosed(uint, uint)));
        started_ = true;
    }
}

QCoro::Task<void> FreedesktopNotifier::show(qint64 id, QString title, QString body, QString payload) {
    if (!started_) throw std::runtime_error("notifications not started");
    QDBusMessage call = methodCall("Notify");
    // Names and messages come from other people: never markup.
    const QString shownBody = markup_ ? body.toHtmlEscaped() : body;
    // The second argument names the notification to replace, 0 meaning a new one: if the server
    // answered show(7) with 42, the next show(7) sends 42. The "default" action is what makes a
    // click come back as ActionInvoked, and -1 leaves the expiry time to the server.
    call << appName_ << uint(serverIds_.value(id, 0)) << QString() << title << shownBody
         << QStringList{QStringLiteral("default"), QStringLiteral("Открыть")} << QVariantMap{} << int(-1);
    const QDBusPendingReply<uint> reply = bus_.asyncCall(call);
    co_await reply;
    if (reply.isError()) throw std::runtime_error(reply.error().message().toStdString());
    const uint serverId = reply.value();
    serverIds_.insert(id, serverId);
    payloads_.insert(serverId, payload);
}

QCoro::Task<void> FreedesktopNotifier::close(uint serverId) {
    QDBusMessage call = methodCall("CloseNotification");
    call << serverId;
    const QDBusPendingReply<> reply = bus_.asyncCall(call);
    co_await reply;
    if (reply.isError()) throw std::runtime_error(reply.error().message().toStdString());
}

QCoro::Task<void> FreedesktopNotifier::cancelPayload(QString payload) {
    // Ids are collected first because the loop below suspends in close(), and onClosed() may
    // change payloads_ meanwhile.
    QList<uint> ids;
    for (auto it = payloads_.cbegin(); it != payloads_.cend(); ++it)
        if (it.value() == payload) ids << it.key();
    for (uint id : ids) {
        payloads_.remove(id);
        co_await close(id);
    }
}

QCoro::Task<void> FreedesktopNotifier::cancelAll() {
    // The ids are copied and both maps emptied before the first await, so a click that arrives
    // during the closing finds no payload.
    const QList<uint> ids = payloads_.keys();
    payloads_.clear();
    serverIds_.clear();
    for (uint id : ids) co_await close(id);
}

void FreedesktopNotifier::onActionInvoked(uint id, const QString &action) {
    // Other programs' notifications share the service: only ours, and only the click itself.
    if (action != QLatin1String("default")) return;
    const auto it = payloads_.constFind(id);
    if (it == payloads_.cend()) return;
    if (onClick_) onClick_(*it);
}

void FreedesktopNotifier::onClosed(uint id, uint) {
    payloads_.remove(id);
    // The map is keyed by the caller's id, so the server's id is searched by value. Once it is
    // gone, the next show() for that caller's id sends 0 and opens a new notification.
    for (auto it = serverIds_.begin(); it != serverIds_.end();) {
        if (it.value() == id) it = serverIds_.erase(it);
        else ++it;
    }
}

void NotificationsPlugin::registerWith(PluginRegistrar &registrar) {
    // The cast comes before publishing so that the address handed over is that of the Notifier
    // interface.
    registrar.publish(QString::fromLatin1(Notifier::kServiceName), static_cast<Notifier *>(&notifier));
}

} // namespace pevra
