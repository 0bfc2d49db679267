// The event connection: connecting with back-off, dispatch of each event, and the small loaders
// that events trigger (chat-list refresh, pins, stories, secret-chat reload).

#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/controller_internal.h"
#include "core/controller/pevra_controller.h"
#include "core/controller/reconnect_delay.h"
#include "core/model/readers.h"

#include <QJsonArray>
#include <QPointer>

namespace pevra {

using namespace controller_detail;

namespace {

QSet<qint64> idSet(const QJsonValue &ids) {
    // A missing "ids", or one that is not a list, names nothing.
    QSet<qint64> out;
    for (const QJsonValue &id : ids.toArray()) {
        out.insert(number(id));
    }
    return out;
}

} // namespace

// Replaces any running stream with a new one. Older streams are recognised by their connection
// number, so their late events and their end have no effect on the new connection.
void PevraController::_connect() {
    if (disposed_ || !me_) {
        return;
    }
    // A retry still waiting would otherwise fire later and replace the stream opened here.
    reconnectTimer_.stop();
    // Raised before stopEvents(), so that the old _runStream() finds a different number when it
    // ends and does not schedule a retry.
    const int generation = ++connectionGeneration_;
    api_->stopEvents();
    // The attempt count returns to 0 only with a "ready" event, so a connect after a dropped or
    // failed stream shows as reconnecting.
    connection_ = reconnectAttempts_ != 0 ? ConnectionState::reconnecting : ConnectionState::connecting;
    _emit();
    // Each stream has its own completion. The previous _runStream() holds its own pointer and
    // finishes that one, not this.
    streamDone_ = std::make_shared<Completion>();
    _detach(_runStream(generation, streamDone_));
}

QCoro::Task<void> PevraController::_runStream(int generation, std::shared_ptr<Completion> done) {
    QPointer<PevraController> self(this);
    std::exception_ptr failure;
    try {
        // Named: g++ 12 destroys a lambda converted in place inside a co_await twice.
        std::function<void(const ServerEvent &)> onEvent = [self, generation](const ServerEvent &event) {
            if (self) {
                self->_handleEvent(generation, event);
            }
        };
        co_await api_->events(std::move(onEvent));
    } catch (...) {
        // Kept for later, so that the completion is finished the same way whether the stream
        // failed or simply ended.
        failure = std::current_exception();
    }
    // Comes before the checks because waiters need to wake even if the controller is gone or the
    // stream was replaced. It uses only the shared completion, no member.
    done->finish();
    // self is tested first, since the other two conditions read members. The waiters just resumed
    // may also have changed the controller.
    if (!self || disposed_ || connectionGeneration_ != generation) {
        co_return;
    }
    if (failure && apiStatus(failure) == 401) {
        _detach(_clear()); // signs out without a banner; a failure of the clean-up stays silent
        co_return;
    }
    // A stream that ended without an error is retried too.
    _retryConnection();
}

// Does nothing while a retry is already pending, so the attempt count rises once for each
// scheduled retry.
void PevraController::_retryConnection() {
    if (disposed_ || !me_ || reconnectTimer_.isActive()) {
        return;
    }
    connection_ = ConnectionState::reconnecting;
    _emit();
    // The delay uses the count before it is raised: the first retry asks for reconnectDelay(0),
    // the next for reconnectDelay(1). The timer takes milliseconds, so 2 seconds become 2000.
    const int seconds = reconnectDelay(reconnectAttempts_);
    ++reconnectAttempts_;
    reconnectTimer_.start(seconds * 1000);
}

// Listeners get the event first, then the controller applies it. Most branches change the local
// state at once and leave the chat list to a scheduled refresh; slower work is detached so the
// stream is not held up.
void PevraController::_handleEvent(int generation, const ServerEvent &event) {
    if (disposed_ || connectionGeneration_ != generation || !me_) {
        return;
    }
    Q_EMIT serverEvent(event);
    // A listener may have signed out or disposed meanwhile.
    if (disposed_ || connectionGeneration_ != generation || !me_) {
        return;
    }
    const QString &name = event.name;
    const QJsonObject &data = event.data;
    if (name == QLatin1String("call") || name == QLatin1String("call-signal")) {
        _detach(calls_->handle(event));
    }
    if (name == QLatin1String("preferences")) {
        stickers_->applyPreferences(data);
    }

    // Only this event proves the connection works, so the back-off count is reset here and not in
    // _connect().
    if (name == QLatin1String("ready")) {
        _detach(_retrySavedOutbox());
        _detach(calls_->reconnect());
        reconnectAttempts_ = 0;
        connection_ = ConnectionState::online;
        _clearTransportBanner();
        _emit();
        // Events sent while the connection was down may have been missed, so the chat list and the
        // open chat are fetched again. Other chats are loaded when they are selected.
        _scheduleRefresh();
        // A secret chat must be opened before its messages can be read, so it goes through
        // _reopenSecret() below when its check had failed.
        if (selected_ && !selected_->secret()) {
            _detach(refreshMessages(selected_->id()));
        }
        // A check that failed only because the server was out of reach is repeated now.
        for (const QString &chat : secrets_->unreachableChats()) {
            _detach(_reopenSecret(chat));
        }
    } else if (name == QLatin1String("message") || name == QLatin1String("message-update")) {
        // New and changed messages take the same path.
        _mergeEventMessage(data);
    } else if (name == QLatin1String("message-delete")) {
        const QString chat = text(data.value(QStringLiteral("chat")));
        const QSet<qint64> ids = idSet(data.value(QStringLiteral("ids")));
        if (auto it = chatMessages_.find(chat); it != chatMessages_.end()) {
            it->removeIds(ids);
        }
        // The history window is a separate list, so the ids have to be removed there as well.
        if (selected_ && selected_->id() == chat) {
            historyMessages_.removeIds(ids);
        }
        _emit();
        _scheduleRefresh();
    } else if (name == QLatin1String("pin")) {
        // The event only names the chat; loadPin() fetches the pin itself.
        _detach(loadPin(text(data.value(QStringLiteral("chat")))));
    } else if (name == QLatin1String("typing")) {
        if (text(data.value(QStringLiteral("user"))) == me_->id()) {
            return;
        }
        const qint64 until = number(data.value(QStringLiteral("until")));
        const QString chat = text(data.value(QStringLiteral("chat")));
        // A time already past works as a stop signal. At 10000, an "until" of 15000 marks the chat
        // as typing, while 9000 removes the mark.
        if (nowMs() < until) {
            typingUntil_.insert(chat, until);
        } else {
            typingUntil_.remove(chat);
        }
        // The timer runs until _typingTick() finds the table empty.
        if (!typingTimer_.isActive()) {
            typingTimer_.start();
        }
        _emit();
    } else if (name == QLatin1String("receipt")) {
        // The marks below describe how far the other side has read, so a receipt of the own user
        // must not change them.
        if (text(data.value(QStringLiteral("user"))) == me_->id()) {
            return;
        }
        const QString chat = text(data.value(QStringLiteral("chat")));
        const QJsonObject marks{
            {QStringLiteral("peer_read"), number(data.value(QStringLiteral("read_id")))},
            {QStringLiteral("peer_delivered"), number(data.value(QStringLiteral("delivered_id")))}};
        for (Chat &c : chats_) {
            if (c.id() == chat) {
                c = c.patch(marks);
            }
        }
        // selected_ is a copy and not a reference into chats_, so the patched chat has to be
        // copied over.
        if (selected_) {
            if (const Chat *fresh = _findChat(selected_->id())) {
                selected_ = *fresh;
            }
        }
        _emit();
    } else if (name == QLatin1String("profile")) {
        if (text(data.value(QStringLiteral("id"))) == me_->id()) {
            me_ = Person(data);
            _emit();
        }
        // Other people's names and pictures are not patched one by one; the refreshed chat list
        // replaces them.
        _scheduleRefresh();
    } else if (name == QLatin1String("chats") || name == QLatin1String("presence")) {
        _scheduleRefresh();
    } else if (name == QLatin1String("stickers")) {
        _detach(stickers_->refresh());
    } else if (name == QLatin1String("secret-expired")) {
        const QString chat = text(data.value(QStringLiteral("chat")));
        const QSet<qint64> ids = idSet(data.value(QStringLiteral("ids")));
        // jumpToMessage() refuses secret chats, so the history window needs no removal here.
        if (auto it = chatMessages_.find(chat); it != chatMessages_.end()) {
            it->removeIds(ids);
        }
        _emit();
        _scheduleRefresh();
    } else if (name == QLatin1String("secret-read")) {
        const QString chat = text(data.value(QStringLiteral("chat")));
        const qint64 id = number(data.value(QStringLiteral("id")));
        // A missing key would read as undefined, and inserting that into a QJsonObject removes the
        // key. An explicit null keeps it present.
        const QJsonValue readAt = data.contains(QStringLiteral("read_at"))
                                      ? data.value(QStringLiteral("read_at"))
                                      : QJsonValue(QJsonValue::Null);
        const QJsonValue expiresAt = data.contains(QStringLiteral("expires_at"))
                                         ? data.value(QStringLiteral("expires_at"))
                                         : QJsonValue(QJsonValue::Null);
        // The message is rebuilt from its raw data because that is where _secretExpiryTick() reads
        // expires_at.
        _list(chat).update(id, [&](const Message &m) {
            QJsonObject raw = m.raw();
            raw.insert(QStringLiteral("read_at"), readAt);
            raw.insert(QStringLiteral("expires_at"), expiresAt);
            return Message(raw, Delivery::Sent);
        });
        _ensureSecretExpiry();
        _emit();
    } else if (name == QLatin1String("secret-ready")) {
        _detach(_reloadSecret(text(data.value(QStringLiteral("chat")))));
    } else if (name == QLatin1String("secret-closed")) {
        const QString chat = text(data.value(QStringLiteral("chat")));
        chatMessages_.remove(chat);
        drafts_.remove(chat);
        QPointer<PevraController> self(this);
        // The clean-up may end after the controller is gone, so the callback holds a guarded
        // pointer.
        _detach(secrets_->forget(chat), [self](const std::exception_ptr &failure) {
            if (self) {
                self->report(failure);
            }
        });
        if (selected_ && selected_->id() == chat) {
            closeChat();
        }
        _scheduleRefresh();
    } else if (name == QLatin1String("stories")) {
        _detach(refreshStories());
    } else if (name == QLatin1String("logout")) {
        _detach(_clear());
    }
}

void PevraController::_typingTick() {
    const qint64 now = nowMs();
    bool removed = false;
    for (auto it = typingUntil_.begin(); it != typingUntil_.end();) {
        // An entry that ends exactly now is expired: at 5000, an entry of 5000 goes and one of
        // 5001 stays. erase() returns the next entry, so the iterator moves on by itself only in
        // the other branch.
        if (*it <= now) {
            it = typingUntil_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) {
        _emit();
    }
    if (typingUntil_.isEmpty()) {
        typingTimer_.stop();
    }
}

// A running timer is left alone. A burst of events therefore leads to one refresh, and a steady
// flow cannot keep pushing it back.
void PevraController::_scheduleRefresh() {
    if (!refreshTimer_.isActive()) {
        refreshTimer_.start();
    }
}

// Puts a message from an event or a request's answer into the local lists, and settles the outbox
// entry it came from.
void PevraController::_mergeEventMessage(const QJsonObject &object) {
    const Message message(object, Delivery::Sent);
    const QString chatId = message.chatId();
    // Without a chat or an id the message cannot be placed in a list.
    if (chatId.isEmpty() || message.id() == 0) {
        return;
    }
    if (message.kind() == QLatin1String("secret")) {
        // The text must be decrypted first, which takes a wait. That coroutine does its own merge,
        // emit and refresh, so nothing more happens here.
        _detach(_receiveSecretMessage(object));
        return;
    }
    _list(chatId).merge(message);
    // Tells a page refresh under way that this message is newer than its request.
    _noteArrival(chatId, message.id());
    if (historyAnchor_ && selected_ && selected_->id() == chatId) {
        // The history window ends at the message jumped to. With an anchor of 50, a change to
        // message 45 is shown, but a new message 80 stays out, as adding it would hide the gap
        // between them.
        if (historyMessages_.findId(message.id())) {
            historyMessages_.merge(message);
        }
    }
    // Only the own copy confirms an entry: another sender may use the same client id.
    if (!message.clientId().isEmpty() && me_ && message.senderId() == me_->id() &&
        outbox_.remove(message.clientId())) {
        _scheduleLocalSave();
    }
    _emit();
    _scheduleRefresh();
}

QCoro::Task<void> PevraController::loadPin(QString chatId) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    QJsonObject response;
    try {
        response = co_await api_->request(QStringLiteral("/api/chats/") + pathSegment(chatId) +
                                          QStringLiteral("/pin"));
    } catch (...) {
        co_return; // the pin keeps its last known state
    }
    if (!self || !_current(generation)) {
        co_return;
    }
    const QJsonValue message = response.value(QStringLiteral("message"));
    // Anything but an object means that nothing is pinned, so the old entry is removed.
    if (message.isObject()) {
        pinned_.insert(chatId, Message(object(message), Delivery::Sent));
    } else {
        pinned_.remove(chatId);
    }
    _emit();
}

QCoro::Task<void> PevraController::refreshStories() {
    if (!me_) {
        co_return;
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    QJsonObject response;
    try {
        response = co_await api_->request(QStringLiteral("/api/stories"));
    } catch (...) {
        // The stories already held stay on screen.
        co_return;
    }
    if (!self || !_current(generation)) {
        co_return;
    }
    stories_ = objects(response.value(QStringLiteral("stories")));
    _emit();
}

QCoro::Task<void> PevraController::_reopenSecret(QString chatId) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    try {
        co_await secrets_->open(chatId);
    } catch (...) {
        co_return; // the secret-chat service keeps the text for its status card
    }
    // The wait may have outlasted the selection, and open() can return without the chat being
    // ready. Messages are loaded only if the chat is still shown and readable.
    if (self && _current(generation) && selected_ && selected_->id() == chatId && secrets_->ready(chatId)) {
        co_await refreshMessages(chatId);
    }
}

// The order matters: the chat list is refreshed first, then the chat is opened, and only then can
// its messages be loaded. After each wait the account is checked again.
QCoro::Task<void> PevraController::_reloadSecret(QString chatId) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    std::exception_ptr failure;
    try {
        co_await refreshChats();
        if (!self || !_current(generation)) {
            co_return;
        }
        co_await secrets_->open(chatId);
        if (!self || !_current(generation)) {
            co_return;
        }
        if (selected_ && selected_->id() == chatId && secrets_->ready(chatId)) {
            co_await refreshMessages(chatId);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self && _current(generation)) {
        // This is chiefly for failures of open(); the two refreshes pass failed requests to
        // _handleError() themselves.
        report(failure);
    }
}

} // namespace pevra
