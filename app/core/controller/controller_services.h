#pragma once
// The services the controller builds and drives: calls, stickers and secret chats. The controller
// sees them only through these small interfaces, so that tests give it fakes and the real services
// plug in through ControllerServices. Screens that need a service's own fields reach the concrete
// class (qobject_cast) or keep the pointer the entry built.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pevra {

class Message;
class PevraApi;
class SecureAccountState;
struct ServerEvent;

// The id of the signed-in person, or none while signed out.
using AccountIdSource = std::function<std::optional<QString>()>;

// The call service as the controller drives it.
class CallService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CallService() override = default;

    // A call is under way (any phase but idle, ended and failed).
    [[nodiscard]] virtual bool active() const = 0;
    // Every "call" and "call-signal" event of the current stream connection.
    virtual QCoro::Task<void> handle(ServerEvent event) = 0;
    // Re-checks the call after the stream reported "ready".
    virtual QCoro::Task<void> reconnect() = 0;
    // Ends (or rejects) the current call; used before signing out.
    virtual QCoro::Task<void> end() = 0;
    // Back to idle; used when the account is cleared.
    virtual QCoro::Task<void> reset() = 0;
    virtual void dispose() = 0;

Q_SIGNALS:
    void changed();
};

// The sticker service as the controller drives it.
class StickerService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~StickerService() override = default;

    // Fetches the packs; never fails.
    virtual QCoro::Task<void> refresh() = 0;
    // Restores the recent emoji and fetches the preferences; never fails.
    virtual QCoro::Task<void> initializePreferences() = 0;
    // The data of a "preferences" event; no I/O.
    virtual void applyPreferences(const QJsonObject &prefs) = 0;
    virtual void reset() = 0;
    virtual void dispose() = 0;

Q_SIGNALS:
    void changed();
};

// The secret-chat service as the controller drives it. Its changed() is re-notified by the
// controller.
class SecretChatService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SecretChatService() override = default;

    // Binds the service to the account on this device (sets the device header).
    virtual QCoro::Task<void> initialize(QString ownerId) = 0;
    // Drops the account's state in memory; stored records stay.
    virtual void reset() = 0;
    virtual void dispose() = 0;
    // Drops a chat's keys from memory and storage.
    virtual QCoro::Task<void> forget(QString chatId) = 0;
    // Fetches the chat's state and checks its keys; returns the server's secret object.
    virtual QCoro::Task<QJsonObject> open(QString chatId) = 0;
    // The chat is active, its root key loaded and no check failed.
    [[nodiscard]] virtual bool ready(const QString &chatId) const = 0;
    // Opens the secret messages of a list; same order, expired ones left out, others unchanged.
    virtual QCoro::Task<QList<Message>> decrypt(QList<Message> messages) = 0;
    // The same for a page of one chat: a message naming another chat stays sealed.
    virtual QCoro::Task<QList<Message>> decrypt(QString chatId, QList<Message> messages) = 0;
    // Seals and posts a text; returns the server's message object.
    virtual QCoro::Task<QJsonObject> send(QString chatId, QString text) = 0;
    // The chats whose last check did not get through to the server (a transport failure); the
    // controller opens them again once the connection is back.
    [[nodiscard]] virtual QStringList unreachableChats() const { return {}; }

Q_SIGNALS:
    void changed();
};

// How the controller builds its services, in this order: calls, stickers, secret chats. A factory
// left empty gives an inert stand-in (no call is ever active, no packs, no secret chat is ready).
struct ControllerServices {
    std::function<std::unique_ptr<CallService>(PevraApi &, AccountIdSource)> calls;
    std::function<std::unique_ptr<StickerService>(PevraApi &, AccountIdSource, SecureAccountState &)>
        stickers;
    std::function<std::unique_ptr<SecretChatService>(PevraApi &, AccountIdSource,
                                                     SecureAccountState &)>
        secrets;
};

} // namespace pevra
