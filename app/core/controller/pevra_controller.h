#pragma once
// The single observable holder of the signed-in session: who is signed in, the chat list, the
// message lists, the open chat and its history window, pins, typing, drafts, the persistent
// outbox, the event connection, the error banner and the desktop hooks. Screens read the getters
// and call the operations; every change they show ends with changed().
//
// The members are spread over one file per concern: account (sign-in, activation, sign-out,
// errors), events (connection and dispatch), lists (chat list and message windows), sending
// (outbox and retry), local state (drafts and outbox persistence), actions (single messages,
// chat settings, people).

#include "core/api/ordered_chain.h"
#include "core/api/server_event.h"
#include "core/controller/controller_services.h"
#include "core/controller/draft_map.h"
#include "core/model/message_list.h"
#include "core/controller/outbox.h"
#include "core/controller/completion.h"
#include "core/model/chat.h"
#include "core/model/message.h"
#include "core/model/person.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace pevra {

class PevraApi;
class SecureAccountState;

// In this order; the sidebar picks its status line by position.
enum class ConnectionState { connecting, online, reconnecting, offline };

class PevraController : public QObject {
    Q_OBJECT
public:
    PevraController(PevraApi *api, SecureAccountState *store, ControllerServices services = {},
                    QObject *parent = nullptr);
    ~PevraController() override;

    // ---- fields ----------------------------------------------------------------------------
    [[nodiscard]] PevraApi *api() const { return api_; }
    [[nodiscard]] CallService *calls() const { return calls_.get(); }
    [[nodiscard]] StickerService *stickers() const { return stickers_.get(); }
    [[nodiscard]] SecretChatService *secrets() const { return secrets_.get(); }
    // None while signed out.
    [[nodiscard]] const std::optional<Person> &me() const { return me_; }
    [[nodiscard]] const QList<Chat> &chats() const { return chats_; }
    // The objects of the "stories" list of "/api/stories".
    [[nodiscard]] const QList<QJsonObject> &stories() const { return stories_; }
    [[nodiscard]] const std::optional<Chat> &selected() const { return selected_; }
    // History mode while set: the id of the message jumped to.
    [[nodiscard]] std::optional<qint64> historyAnchor() const { return historyAnchor_; }
    // Pinned message per chat id.
    [[nodiscard]] const QHash<QString, Message> &pinned() const { return pinned_; }
    [[nodiscard]] bool booting() const { return booting_; }
    [[nodiscard]] bool signingIn() const { return signingIn_; }
    [[nodiscard]] bool refreshingChats() const { return refreshingChats_; }
    [[nodiscard]] bool loadingMessages() const { return loadingMessages_; }
    // The error banner's text.
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] ConnectionState connection() const { return connection_; }
    [[nodiscard]] DraftMap &drafts() { return drafts_; }
    [[nodiscard]] const DraftMap &drafts() const { return drafts_; }

    // Set by the desktop services (then notifySettingsChanged) and the entry.
    [[nodiscard]] bool notificationsEnabled() const { return notificationsEnabled_; }
    void setNotificationsEnabled(bool value) { notificationsEnabled_ = value; }
    [[nodiscard]] bool closeToTray() const { return closeToTray_; }
    void setCloseToTray(bool value) { closeToTray_ = value; }
    [[nodiscard]] const std::optional<QString> &notice() const { return notice_; }
    void setNotice(std::optional<QString> value) { notice_ = std::move(value); }

    // Hooks set by the desktop services and the update scheduler; empty when unset.
    [[nodiscard]] const std::function<void(bool)> &onEnableNotifications() const { return onEnableNotifications_; }
    void setOnEnableNotifications(std::function<void(bool)> hook) { onEnableNotifications_ = std::move(hook); }
    [[nodiscard]] const std::function<void(bool)> &onCloseToTray() const { return onCloseToTray_; }
    void setOnCloseToTray(std::function<void(bool)> hook) { onCloseToTray_ = std::move(hook); }
    [[nodiscard]] const std::function<void()> &onOpenSettings() const { return onOpenSettings_; }
    void setOnOpenSettings(std::function<void()> hook) { onOpenSettings_ = std::move(hook); }
    [[nodiscard]] const std::function<void()> &onCheckUpdates() const { return onCheckUpdates_; }
    void setOnCheckUpdates(std::function<void()> hook) { onCheckUpdates_ = std::move(hook); }

    // What the conversation view shows: the history window in history mode, else the open
    // chat's list. The reference is valid until the next change; do not keep it across one.
    [[nodiscard]] const MessageList &messages() const;
    [[nodiscard]] bool hasMore() const;
    [[nodiscard]] bool loadingOlder() const;
    [[nodiscard]] const MessageList &messagesFor(const QString &chatId) const;
    [[nodiscard]] bool isTyping(const QString &chatId) const;

    // ---- account ---------------------------------------------------------------------------
    QCoro::Task<void> initialize();
    QCoro::Task<bool> login(QString username, QString password, QString otp, bool remember);
    // Adopts the account of a response that signed in by other means; fails with ApiError.
    QCoro::Task<void> acceptAuthentication(QJsonObject response);
    QCoro::Task<void> resume();
    QCoro::Task<void> logout();
    // Shows a failure in the error banner.
    void report(const std::exception &error);
    void report(const std::exception_ptr &error);
    void dismissError();
    void notifySettingsChanged();
    // Stops timers and the stream and aborts every request, so each task the controller started
    // ends within the next event-loop turns; runningTasks() falls to zero then.
    void dispose();
    [[nodiscard]] int runningTasks() const { return *running_; }

    // ---- events ----------------------------------------------------------------------------
    QCoro::Task<void> loadPin(QString chatId);
    QCoro::Task<void> refreshStories();

    // ---- lists -----------------------------------------------------------------------------
    QCoro::Task<void> refreshChats();
    QCoro::Task<void> refreshMessages(QString chatId);
    QCoro::Task<void> select(Chat chat);
    void closeChat();
    QCoro::Task<void> loadOlder();
    // Fails with ApiError.
    QCoro::Task<void> jumpToMessage(Chat chat, qint64 messageId);
    QCoro::Task<void> returnToLatest();
    QCoro::Task<void> markRead(QString chatId, qint64 messageId);

    // ---- sending ---------------------------------------------------------------------------
    // True when the server accepted the message.
    QCoro::Task<bool> send(QString chatId, QString text, std::optional<Message> reply = std::nullopt,
                           std::optional<QJsonObject> special = std::nullopt);
    QCoro::Task<bool> retry(QString clientId);

    // ---- local state -----------------------------------------------------------------------
    // Writes the local record now; completes when that write has ended and fails with it.
    QCoro::Task<void> flushLocalState();

    // ---- actions ---------------------------------------------------------------------------
    QCoro::Task<void> edit(Message message, QString body);
    QCoro::Task<void> react(Message message, QString emoji);
    QCoro::Task<void> deleteMessage(Message message, bool everyone);
    QCoro::Task<void> forward(Message message, Chat chat);
    // No message id unpins.
    QCoro::Task<void> pinMessage(QString chatId, std::optional<qint64> messageId);
    QCoro::Task<void> chatSetting(Chat chat, QJsonObject settings);
    QCoro::Task<void> startChat(Person person);
    QCoro::Task<QList<Person>> searchPeople(QString query);
    QCoro::Task<QList<Person>> contacts();
    QCoro::Task<void> saveProfile(QJsonObject changes);
    // The server takes no typing notices; kept for the composer.
    void typing(const QString &chatId);

Q_SIGNALS:
    void changed();
    // Every event of the current connection, before the controller's own handling.
    void serverEvent(const pevra::ServerEvent &event);

private:
    friend struct ControllerProbe; // tests and benchmarks drive the event handler directly

    // account
    // GET /api/me for the restored session; ends booting unless the server is out of reach, in
    // which case it asks again after the back-off.
    QCoro::Task<void> _restoreAccount();
    QCoro::Task<void> _activate();
    QCoro::Task<void> _clear();
    QCoro::Task<void> _handleError(std::exception_ptr error);
    void _emit();
    QCoro::Task<void> _dropAccountState();
    QCoro::Task<void> _switchAccount(QString newId);
    [[nodiscard]] bool _current(int accountGeneration) const;
    // Hides the banner when it still shows a transport failure: the server is reachable again.
    void _clearTransportBanner();

    // events
    void _connect();
    void _retryConnection();
    void _scheduleRefresh();
    void _mergeEventMessage(const QJsonObject &object);
    QCoro::Task<void> _reloadSecret(QString chatId);
    // Opens a secret chat again after its check could not reach the server.
    QCoro::Task<void> _reopenSecret(QString chatId);
    void _handleEvent(int generation, const ServerEvent &event);
    void _typingTick();
    QCoro::Task<void> _runStream(int generation, std::shared_ptr<Completion> done);

    // lists
    QCoro::Task<void> _refreshChatsOnce();
    QCoro::Task<void> _loadOlderHistory();
    QCoro::Task<void> _receiveSecretMessage(QJsonObject object);
    void _ensureSecretExpiry();
    void _secretExpiryTick();
    void _leaveHistory();
    MessageList &_list(const QString &chatId);
    // A message came by a send's reply or an event; a page asked for before it keeps it.
    void _noteArrival(const QString &chatId, qint64 id);
    [[nodiscard]] const Chat *_findChat(const QString &chatId) const;

    // sending
    QCoro::Task<void> _retrySavedOutbox();
    QCoro::Task<bool> _sendInTurn(QString chatId, QString clientId);
    // The first entry of the chat before clientId that is being sent or (unless onlySending)
    // waits to be re-sent; empty when none.
    [[nodiscard]] QString _waitingAhead(const QString &chatId, const QString &clientId,
                                        bool onlySending = false) const;
    // Waits until a post of an outbox entry or a replay has ended.
    QCoro::Task<void> _outboxSettled();
    void _settleOutbox();

    // local state
    void _scheduleLocalSave();
    QCoro::Task<void> _restoreLocalState();
    [[nodiscard]] QByteArray _localRecord() const;

    // Starts a task without waiting; a failure goes to onFailure, or is dropped without one.
    void _detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure = {});

    PevraApi *api_;
    SecureAccountState *store_;
    std::unique_ptr<CallService> calls_;
    std::unique_ptr<StickerService> stickers_;
    std::unique_ptr<SecretChatService> secrets_;

    std::optional<Person> me_;
    QList<Chat> chats_;
    QList<QJsonObject> stories_;
    std::optional<Chat> selected_;
    std::optional<qint64> historyAnchor_;
    MessageList historyMessages_;
    bool historyHasMore_ = false;
    QHash<QString, Message> pinned_;
    QHash<QString, qint64> typingUntil_;
    bool booting_ = true;
    bool signingIn_ = false;
    bool refreshingChats_ = false;
    bool loadingMessages_ = false;
    std::optional<QString> error_;
    // The banner text when report() put up a transport failure.
    std::optional<QString> transportBanner_;
    bool notificationsEnabled_ = false;
    bool closeToTray_ = true;
    std::optional<QString> notice_;
    std::function<void(bool)> onEnableNotifications_;
    std::function<void(bool)> onCloseToTray_;
    std::function<void()> onOpenSettings_;
    std::function<void()> onCheckUpdates_;
    ConnectionState connection_ = ConnectionState::offline;
    QHash<QString, MessageList> chatMessages_;
    QHash<QString, bool> chatHasMore_;
    QSet<QString> loadingOlderChats_;
    Outbox outbox_;
    QSet<QString> sending_;
    QHash<QString, qint64> lastRead_;
    // Per chat: the newest-page refreshes under way, and the messages that arrived meanwhile.
    QHash<QString, int> pageRefreshes_;
    QHash<QString, QSet<qint64>> arrivedDuringRefresh_;
    DraftMap drafts_;
    OrderedChain storageChain_;
    bool restoring_ = false;
    bool disposed_ = false;
    std::shared_ptr<int> running_ = std::make_shared<int>(0);
    bool refreshAgain_ = false;
    int connectionGeneration_ = 0;
    int accountGeneration_ = 0;
    int selectionGeneration_ = 0;
    int reconnectAttempts_ = 0;

    QTimer saveTimer_;
    QTimer reconnectTimer_;
    QTimer restoreTimer_;
    QTimer refreshTimer_;
    QTimer typingTimer_;
    QTimer secretExpiryTimer_;

    // The running event stream ends this when its task ends.
    std::shared_ptr<Completion> streamDone_;
    // Callers of refreshChats that found one running wait for the next run with this. Each run
    // takes a number; only the latest run (none after a sign-out) releases the flag.
    std::shared_ptr<Completion> refreshWaiters_;
    int refreshRun_ = 0;
    // The outbox replay runs one at a time; a "ready" during a replay runs it once more.
    bool replayingOutbox_ = false;
    // Sends waiting for their turn behind earlier entries of their chat wait for this.
    std::shared_ptr<Completion> outboxSettled_;
    bool replayAgain_ = false;
    int replayRun_ = 0;
};

} // namespace pevra
