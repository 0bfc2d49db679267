// Sending: the optimistic copy, the persistent outbox, posting and re-sending.

#include "core/api/client_id.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/controller_internal.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"

#include <QPointer>

namespace pevra {

using namespace controller_detail;

namespace {

// Counted by QString::size() on the untrimmed text, so in UTF-16 units: a character outside the
// BMP, such as most emoji, takes two.
constexpr qsizetype kMaxTextLength = 4000;

// Transport failures, time-outs, 429 and server faults are worth sending again by themselves.
bool retryableFailure(const std::exception_ptr &failure) {
    const int status = apiStatus(failure);
    return status == 0 || status == 429 || status >= 500;
}

} // namespace

// An ordinary message goes from outbox entry and pending copy through flushLocalState() to
// _sendInTurn(), which leads to retry() and the request; a secret one goes straight to secrets_.
// The arguments come by value because the coroutine outlives the caller's expression and
// references could dangle after a suspension.
QCoro::Task<bool> PevraController::send(QString chatId, QString text, std::optional<Message> reply,
                                        std::optional<QJsonObject> special) {
    if (!me_) {
        co_return false;
    }
    const Chat *chat = _findChat(chatId);
    if (!chat) {
        report(ApiError(404, QStringLiteral("Переписка недоступна")));
        co_return false;
    }
    // The controller can be destroyed while this coroutine is suspended, so self is tested after a
    // co_await before a member is touched. The chat pointer is not used past the first suspension
    // either.
    QPointer<PevraController> self(this);
    const QString trimmed = text.trimmed();
    // Secret text gets no outbox entry and no pending copy: a failure is reported and nothing is
    // left to replay. retry() refuses secret chats for the same reason.
    if (chat->secret()) {
        if (special || reply) {
            report(ApiError(400, QStringLiteral("В секретном чате поддерживается зашифрованный текст")));
            co_return false;
        }
        std::exception_ptr failure;
        try {
            const QJsonObject sent = co_await secrets_->send(chatId, trimmed);
            if (!self) {
                co_return false;
            }
            co_await _receiveSecretMessage(sent);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return false;
        }
        if (failure) {
            report(failure);
            co_return false;
        }
        co_return true;
    }
    // Emptiness is judged on the trimmed text, length on the text as typed: 3999 letters and two
    // spaces make 4001 and are refused. A special message passes with an empty body.
    if (!special && (trimmed.isEmpty() || text.size() > kMaxTextLength)) {
        co_return false;
    }

    // Compared again after the save: a changed generation means the account is no longer the one
    // this message was written for.
    const int generation = accountGeneration_;
    const QString clientId = newClientId();
    QJsonObject data{{QStringLiteral("body"), trimmed}, {QStringLiteral("clientId"), clientId}};
    if (reply) {
        data.insert(QStringLiteral("replyTo"), reply->id());
    }
    if (special) {
        // Inserted last, so a field of special replaces a field of the same name set above.
        for (auto it = special->constBegin(); it != special->constEnd(); ++it) {
            data.insert(it.key(), it.value());
        }
    }
    // Stored in the outbox entry as well, so that restoredState() can rebuild the message after a
    // restart; it compares sender_id and chat_id before doing so. The parameter named text hides
    // the reader function, hence the qualified pevra::text.
    QJsonObject optimistic{
        {QStringLiteral("id"), 0},
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("chat_id"), chatId},
        {QStringLiteral("sender_id"), me_->id()},
        {QStringLiteral("author"), me_->raw()},
        {QStringLiteral("body"), trimmed},
        {QStringLiteral("kind"), special && special->contains(QStringLiteral("kind"))
                                     ? pevra::text(special->value(QStringLiteral("kind")))
                                     : QStringLiteral("text")},
        {QStringLiteral("created_at"), nowMs()},
        {QStringLiteral("meta"), special ? *special : QJsonObject{}},
    };
    if (reply) {
        optimistic.insert(QStringLiteral("reply"),
                          QJsonObject{{QStringLiteral("id"), reply->id()},
                                      {QStringLiteral("body"), reply->body()},
                                      {QStringLiteral("author"), reply->author().raw()}});
    }
    // Must be in the outbox before the flush below, which writes the record from it. The clientId
    // is both the key and a field of data, and a restore drops entries where the two differ.
    outbox_.insert(clientId, QJsonObject{{QStringLiteral("chatId"), chatId},
                                         {QStringLiteral("data"), data},
                                         {QStringLiteral("retryable"), true},
                                         {QStringLiteral("optimistic"), optimistic}});
    _list(chatId).merge(Message(optimistic, Delivery::Pending));
    _emit();

    bool saved = true;
    try {
        // The request waits for this write: if the program ends before the server answers, the
        // entry is on disk and can be replayed with the same clientId.
        co_await flushLocalState();
    } catch (...) {
        saved = false;
    }
    if (!self || !_current(generation)) {
        co_return false;
    }
    // Nothing is posted without a saved copy. The entry stays in memory with retryable set, so a
    // later replay can still pick it up.
    if (!saved) {
        _list(chatId).setDelivery(me_->id(), clientId, Delivery::Failed, false);
        _emit();
        report(ApiError(0, QStringLiteral("Не удалось сохранить очередь на устройстве. Сообщение осталось с кнопкой повтора.")));
        co_return false;
    }
    co_return co_await _sendInTurn(chatId, clientId);
}

// Returns the first blocking key before clientId in the order of outbox_.keys(), or an empty
// string. With A idle and retryable, B being sent and C asking, the answer is A, or B when
// onlySending is set.
QString PevraController::_waitingAhead(const QString &chatId, const QString &clientId, bool onlySending) const {
    for (const QString &key : outbox_.keys()) {
        if (key == clientId) {
            break;
        }
        const QJsonObject *entry = outbox_.find(key);
        if (entry->value(QStringLiteral("chatId")).toString() != chatId) {
            continue;
        }
        const QJsonValue retryable = entry->value(QStringLiteral("retryable"));
        // Only an explicit false frees the entries behind; a missing or non-boolean flag counts as
        // retryable, as in _retrySavedOutbox().
        if (sending_.contains(key) || (!onlySending && !(retryable.isBool() && !retryable.toBool()))) {
            return key;
        }
    }
    return QString();
}

// All waiters share one Completion, made by the first of them. It fires when some entry settles,
// not a particular one, so callers check their condition again on waking.
QCoro::Task<void> PevraController::_outboxSettled() {
    if (!outboxSettled_) {
        outboxSettled_ = std::make_shared<Completion>();
    }
    co_await finished(outboxSettled_);
}

void PevraController::_settleOutbox() {
    // The member is emptied before finish(), so a waiter that resumes and waits again gets a new
    // Completion instead of the finished one.
    if (auto waiters = std::exchange(outboxSettled_, nullptr)) {
        waiters->finish();
    }
}

// A chat's messages reach the server in the order they were typed: while entries of the chat
// ahead of this one are being sent or wait to be re-sent, this one waits behind them. Entries
// that wait for a replay nobody runs are sent first, here; when one of them fails again, this
// message stays failed behind it for the next replay.
QCoro::Task<bool> PevraController::_sendInTurn(QString chatId, QString clientId) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    // Keeps the loop finite: an entry gets one attempt per call. Say A waits ahead of B: if A
    // fails with 503 it is still ahead and in tried, so B is marked failed; if it fails with 400
    // it no longer blocks and B is posted.
    QSet<QString> tried;
    for (;;) {
        if (!self || !_current(generation) || !me_) {
            co_return false;
        }
        if (!outbox_.contains(clientId)) {
            co_return true; // confirmed meanwhile
        }
        if (sending_.contains(clientId)) {
            // A replay reached it first.
            tried.insert(clientId);
            co_await _outboxSettled();
            continue;
        }
        // Its own send, awaited above, ended with the entry still in the outbox, so that attempt
        // failed and is not repeated here.
        if (tried.contains(clientId)) {
            co_return false;
        }
        const QString ahead = _waitingAhead(chatId, clientId);
        if (ahead.isEmpty()) {
            co_return co_await retry(clientId);
        }
        if (sending_.contains(ahead)) {
            tried.insert(ahead);
            co_await _outboxSettled();
        } else if (tried.contains(ahead)) {
            // It failed again and waits for the next replay; so does this message.
            _list(chatId).setDelivery(me_->id(), clientId, Delivery::Failed, false);
            _emit();
            co_return false;
        } else if (replayingOutbox_) {
            // Not added to tried, since no attempt at it has been seen yet.
            co_await _outboxSettled(); // the replay comes to it
        } else {
            tried.insert(ahead);
            co_await retry(ahead);
        }
    }
}

// Posts one entry without looking at the order; _sendInTurn() and _retrySavedOutbox() settle that
// first. True means confirmed or no longer in the outbox, false also covers an entry already being
// sent.
QCoro::Task<bool> PevraController::retry(QString clientId) {
    if (sending_.contains(clientId)) {
        co_return false;
    }
    // Points into outbox_, so what is needed is copied before the request suspends, and the
    // failure path looks the entry up anew.
    const QJsonObject *entry = outbox_.find(clientId);
    if (!entry) {
        co_return true; // nothing left to send
    }
    const int generation = accountGeneration_;
    const QJsonValue chatValue = entry->value(QStringLiteral("chatId"));
    if (!me_ || !chatValue.isString()) {
        co_return false;
    }
    const QString chatId = chatValue.toString();
    const Chat *chat = _findChat(chatId);
    if (!chat || chat->secret()) {
        co_return false;
    }
    const QJsonObject data = object(entry->value(QStringLiteral("data")));
    const QString meId = me_->id();

    QPointer<PevraController> self(this);
    // Set before the first suspension, so a second retry() of the same id returns at the top
    // instead of posting twice.
    sending_.insert(clientId);
    _list(chatId).setDelivery(meId, clientId, Delivery::Pending, false);
    _emit();
    bool confirmed = false;
    std::exception_ptr failure;
    try {
        const QJsonObject response =
            co_await api_->request(QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/messages"),
                                   QJsonValue(data), QStringLiteral("POST"));
        if (!self) {
            co_return false;
        }
        if (_current(generation)) {
            const Message message(object(response.value(QStringLiteral("message"))), Delivery::Sent);
            if (message.id() == 0) {
                // Caught just below, so an answer without a message id is handled like a failed
                // request and the entry stays in the outbox.
                throw ApiError(0, QStringLiteral("Отправка не подтверждена сервером"));
            }
            _list(chatId).merge(message);
            _noteArrival(chatId, message.id());
            // Gone before _settleOutbox() wakes the waiters: _sendInTurn() reads the missing entry
            // as confirmed.
            outbox_.remove(clientId);
            _scheduleRefresh();
            confirmed = true;
        }
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler and _handleError()
        // has to be awaited.
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    if (failure && _current(generation)) {
        if (QJsonObject *failed = outbox_.find(clientId)) {
            // After a 403, for example, the flag turns false: replays pass the entry over and it
            // stops holding back later messages, but an explicit retry() can still post it.
            failed->insert(QStringLiteral("retryable"), retryableFailure(failure));
        }
        _list(chatId).setDelivery(meId, clientId, Delivery::Failed, true);
        co_await _handleError(failure);
        if (!self) {
            co_return false;
        }
    }
    // Cleared before the waiters wake, or they would find the entry still being sent and wait
    // again.
    sending_.remove(clientId);
    _settleOutbox();
    _scheduleLocalSave();
    _emit();
    co_return confirmed;
}

QCoro::Task<void> PevraController::_retrySavedOutbox() {
    if (replayingOutbox_) {
        // One replay runs at a time; a request made meanwhile becomes another pass of the running
        // loop.
        replayAgain_ = true;
        co_return;
    }
    QPointer<PevraController> self(this);
    replayingOutbox_ = true;
    // A number of its own lets this replay notice, after a suspension, that a newer one has
    // started.
    const int run = ++replayRun_;
    for (;;) {
        replayAgain_ = false;
        const int generation = accountGeneration_;
        // A snapshot, because the outbox changes while the loop is suspended; each key is looked
        // up again before use.
        const QStringList keys = outbox_.keys();
        for (const QString &key : keys) {
            if (!self || !_current(generation)) {
                break;
            }
            const QJsonObject *entry = outbox_.find(key);
            if (!entry) {
                continue; // confirmed meanwhile
            }
            const QJsonValue retryable = entry->value(QStringLiteral("retryable"));
            if (retryable.isBool() && !retryable.toBool()) {
                continue;
            }
            // A send of the same chat may still be under way ahead of it; its turn comes after.
            const QString chatId = entry->value(QStringLiteral("chatId")).toString();
            // Only entries being sent count here. An earlier entry that has just failed with 503
            // stays retryable, and waiting for it would never end, as this loop is what re-sends
            // it.
            while (self && _current(generation) && !_waitingAhead(chatId, key, true).isEmpty()) {
                co_await _outboxSettled();
            }
            if (self && _current(generation) && outbox_.contains(key)) {
                co_await retry(key);
            }
        }
        if (!self || replayRun_ != run) {
            co_return; // signed out meanwhile; a later replay owns the flags
        }
        if (!replayAgain_ || disposed_ || !me_) {
            break;
        }
    }
    // Lowered before the wake-up, so sends parked behind the replay in _sendInTurn() see it is
    // over and go on by themselves.
    replayingOutbox_ = false;
    _settleOutbox();
}

} // namespace pevra
