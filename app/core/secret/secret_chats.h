#pragma once
// The secret chats of the signed-in account on this device: the device binding, the stored key
// records, the chat lifecycle (create, accept, timer, close, cancel), sealing and opening messages,
// the fingerprint and the status text. A chat's private key and root live only in the protected
// per-account store of the two devices that created and accepted it.

#include "core/controller/controller_services.h"
#include "core/model/message.h"
#include "core/secret/secret_buffer.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pevra {

class PevraApi;
class SecureAccountState;

// The self-destruct timers a chat can have, in seconds.
inline constexpr int kSecretTimers[] = {0, 15, 60, 3600, 86400, 604800};

// "Без таймера", "15 секунд", ... or "<n> секунд".
[[nodiscard]] QString secretTimerLabel(qint64 seconds);

class SecretChats : public SecretChatService {
    Q_OBJECT
public:
    SecretChats(PevraApi &api, AccountIdSource accountId, SecureAccountState &store, QObject *parent = nullptr);
    ~SecretChats() override;

    // Device binding and lifecycle.
    QCoro::Task<void> initialize(QString ownerId) override;
    void reset() override;
    void dispose() override;
    QCoro::Task<void> forget(QString chatId) override;

    // Chats.
    QCoro::Task<QJsonObject> open(QString chatId) override;
    [[nodiscard]] bool ready(const QString &chatId) const override;
    [[nodiscard]] QString status(const QString &chatId) const;
    QCoro::Task<QString> create(QString peerId, int timer);
    QCoro::Task<void> accept(QString chatId);
    QCoro::Task<void> action(QString chatId, QString action, std::optional<int> timer = std::nullopt);
    QCoro::Task<QString> fingerprint(QString chatId);

    // Messages.
    QCoro::Task<QJsonObject> send(QString chatId, QString text) override;
    // Opens the secret messages of one chat's list; a message that names another chat is not
    // opened, so a server cannot move an authentic message into a different chat.
    QCoro::Task<QList<Message>> decrypt(QString chatId, QList<Message> messages) override;
    // Each message taken for the chat it names (a single message from the event stream).
    QCoro::Task<QList<Message>> decrypt(QList<Message> messages) override;

    // State, as the screens read it.
    [[nodiscard]] const QHash<QString, QJsonObject> &states() const { return states_; }
    [[nodiscard]] const QHash<QString, QString> &errors() const { return errors_; }
    [[nodiscard]] QStringList unreachableChats() const override { return unreachable_.values(); }
    [[nodiscard]] std::optional<QString> owner() const { return owner_; }
    [[nodiscard]] int generation() const { return generation_; }
    [[nodiscard]] bool disposed() const { return disposed_; }
    [[nodiscard]] bool sending(const QString &chatId) const { return sending_.contains(chatId); }
    [[nodiscard]] bool opening(const QString &chatId) const { return opens_.contains(chatId); }
    // The chat's root while it is loaded; the same buffer is zero-filled when it is dropped.
    [[nodiscard]] std::shared_ptr<const SecretBuffer> root(const QString &chatId) const {
        return roots_.value(chatId);
    }
    // The cached key record (never holding key text).
    [[nodiscard]] std::optional<QJsonObject> cachedRecord(const QString &chatId) const;

    // Where requests go: the server client unless tests script the server.
    using Requester =
        std::function<QCoro::Task<QJsonObject>(QString path, std::optional<QByteArray> json, QString method)>;
    void setRequester(Requester requester) { request_ = std::move(requester); }

    // Storage names: "secret.v1." + bucket of (base, owner) + "." + name.
    [[nodiscard]] QString _key(const QString &owner, const QString &name) const;

private:
    // Taken before an operation's first wait and checked after each.
    struct Guard {
        QPointer<SecretChats> self;
        QString owner;
        int generation = 0;
        void check() const;
    };
    // One open under way, shared by every caller that asks while it runs.
    struct OpenState {
        bool done = false;
        QJsonObject result;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct OpenAwaiter {
        std::shared_ptr<OpenState> state;
        [[nodiscard]] bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        QJsonObject await_resume() const;
    };
    struct PendingSend {
        QByteArray body; // the sealed body's text
        QString text;
    };

    [[nodiscard]] Guard guardFor(const QString &owner) const;
    // The owner, or ApiError 401 "Войдите в аккаунт".
    [[nodiscard]] QString requireOwner() const;
    void _check(const QString &owner, int generation) const;
    void _emit();

    QCoro::Task<void> runOpen(QString chatId, std::shared_ptr<OpenState> state);
    QCoro::Task<QJsonObject> _open(QString chatId);
    QCoro::Task<void> _saveRecord(QString owner, QString chatId, QJsonObject record);
    QCoro::Task<QJsonObject> _readRecord(QString owner, QString chatId);
    [[nodiscard]] QString secretPath(const QString &chatId) const;
    [[nodiscard]] QString origin() const;
    void dropRoot(const QString &chatId);
    void putRoot(const QString &chatId, std::shared_ptr<SecretBuffer> root);
    [[nodiscard]] Message undecryptable(const QJsonObject &raw) const;

    PevraApi &api_;
    Requester request_;
    SecureAccountState &store_;
    AccountIdSource accountId_;
    QHash<QString, QJsonObject> states_;
    QHash<QString, QString> errors_;
    // The chats whose last check did not get through to the server.
    QSet<QString> unreachable_;
    QHash<QString, std::shared_ptr<SecretBuffer>> roots_;
    QHash<QString, QJsonObject> records_;
    QHash<QString, std::shared_ptr<OpenState>> opens_;
    QHash<QString, PendingSend> pendingSends_;
    // Chat id -> the token of the send under way.
    QHash<QString, quint64> sending_;
    quint64 nextSendToken_ = 0;
    // Raised by every forget of a chat, so that an open still under way saves nothing.
    QHash<QString, quint64> chatEpochs_;
    std::optional<QString> owner_;
    int generation_ = 0;
    bool disposed_ = false;
};

// What the entry hands to the controller as ControllerServices::secrets.
[[nodiscard]] std::function<std::unique_ptr<SecretChatService>(PevraApi &, AccountIdSource, SecureAccountState &)>
secretChatsFactory();

} // namespace pevra
