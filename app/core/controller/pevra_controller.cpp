// Construction, sign-in, activation, sign-out, disposal and the error rules.

#include "core/controller/pevra_controller.h"

#include "core/api/pevra_api.h"
#include "core/controller/controller_internal.h"
#include "core/controller/inert_services.h"
#include "core/controller/local_state.h"
#include "core/controller/reconnect_delay.h"
#include "core/model/readers.h"
#include "core/storage/secure_account_state.h"

#include <QPointer>

namespace pevra {

using namespace controller_detail;

namespace {

constexpr int kSaveDelayMs = 180;
constexpr int kRefreshDelayMs = 250;
constexpr int kTickMs = 1000;

// Counts itself among the controller's running tasks until it ends; the count outlives the
// controller, since a task may end after it.
QCoro::Task<void> guarded(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onFailure,
                          std::shared_ptr<int> running) {
    // The parameters live in the coroutine's frame, so the task, the handler and the counter stay
    // alive although _detach() drops the returned handle. QCoro tasks start at once, so
    // runningTasks() already counts this one when _detach() returns, unless it has ended by then.
    ++*running;
    try {
        co_await std::move(task);
    } catch (...) {
        // A handler that throws is silenced too: the decrement below must be reached, or
        // runningTasks() would not fall back to zero.
        if (onFailure) {
            try {
                onFailure(std::current_exception());
            } catch (...) {
            }
        }
    }
    --*running;
}

} // namespace

PevraController::PevraController(PevraApi *api, SecureAccountState *store,
                                 ControllerServices services, QObject *parent)
    : QObject(parent), api_(api), store_(store) {
    // Timers are only configured here, not started. The typing and secret-expiry timers repeat
    // until stopped; the other four fire once per start. restoreTimer_ gets no interval because
    // _restoreAccount() passes a growing delay each time it starts it.
    drafts_.setOnChange([this] { _scheduleLocalSave(); });

    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, [this] {
        // The write may fail after the controller is gone, so the handler holds a guarded pointer
        // instead of this. Whatever the cause, the banner shows this one text.
        QPointer<PevraController> self(this);
        _detach(flushLocalState(), [self](const std::exception_ptr &) {
            if (self) {
                self->report(ApiError(0, QStringLiteral("Не удалось сохранить черновики на устройстве. Проверьте свободное место.")));
            }
        });
    });
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, [this] { _connect(); });
    restoreTimer_.setSingleShot(true);
    connect(&restoreTimer_, &QTimer::timeout, this, [this] { _detach(_restoreAccount()); });
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(kRefreshDelayMs);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { _detach(refreshChats()); });
    typingTimer_.setInterval(kTickMs);
    connect(&typingTimer_, &QTimer::timeout, this, [this] { _typingTick(); });
    secretExpiryTimer_.setInterval(kTickMs);
    connect(&secretExpiryTimer_, &QTimer::timeout, this, [this] { _secretExpiryTick(); });

    // The services receive a function, not an id, so the answer follows me_ through sign-ins and
    // sign-outs. It gives none while signed out and once the controller no longer exists.
    const AccountIdSource accountId = [self = QPointer<PevraController>(this)]() -> std::optional<QString> {
        if (!self || !self->me_) {
            return std::nullopt;
        }
        return self->me_->id();
    };
    // A missing factory and a factory that returns null both end in the inert object, so sign-out
    // and dispose() call the three services without a null check.
    calls_ = services.calls ? services.calls(*api_, accountId) : nullptr;
    if (!calls_) {
        calls_ = std::make_unique<InertCalls>();
    }
    stickers_ = services.stickers ? services.stickers(*api_, accountId, *store_) : nullptr;
    if (!stickers_) {
        stickers_ = std::make_unique<InertStickers>();
    }
    secrets_ = services.secrets ? services.secrets(*api_, accountId, *store_) : nullptr;
    if (!secrets_) {
        secrets_ = std::make_unique<InertSecrets>();
    }
    connect(secrets_.get(), &SecretChatService::changed, this, [this] { _emit(); });
}

// Members are destroyed after this body runs. Without the disconnect, a changed() sent by secrets_
// on its way out would reach _emit() of a half-destroyed controller. Saving and closing the api
// belong to dispose(), not to this.
PevraController::~PevraController() {
    disposed_ = true;
    if (secrets_) {
        disconnect(secrets_.get(), nullptr, this, nullptr);
    }
}

// A task notes accountGeneration_ before an await and asks here afterwards. If it started under 4,
// _dropAccountState() makes the number 5 and the next _activate() 6, so the task stops. Callers
// test their QPointer first, because this reads members.
bool PevraController::_current(int accountGeneration) const {
    return !disposed_ && accountGeneration_ == accountGeneration;
}

void PevraController::_detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure) {
    guarded(std::move(task), std::move(onFailure), running_);
}

void PevraController::_emit() {
    if (!disposed_) {
        Q_EMIT changed();
    }
}

void PevraController::notifySettingsChanged() {
    _emit();
}

// An exception that is not an ApiError shows the general text, not its own. transportBanner_ keeps
// a copy of the text for transport failures and is emptied for others, so _clearTransportBanner()
// leaves a server's refusal on screen.
void PevraController::report(const std::exception &error) {
    const auto *apiError = dynamic_cast<const ApiError *>(&error);
    error_ = apiError ? apiError->message() : kActionFailed;
    transportBanner_ = apiError && apiError->transport() ? error_ : std::nullopt;
    _emit();
}

void PevraController::report(const std::exception_ptr &error) {
    error_ = failureText(error);
    transportBanner_ = transportFailure(error) ? error_ : std::nullopt;
    _emit();
}

void PevraController::_clearTransportBanner() {
    // The texts are compared because another message may have replaced the banner since, or the
    // user dismissed it; then only the remembered copy is dropped.
    if (error_ && transportBanner_ && *error_ == *transportBanner_) {
        error_.reset();
    }
    transportBanner_.reset();
}

void PevraController::dismissError() {
    error_.reset();
    _emit();
}

QCoro::Task<void> PevraController::initialize() {
    QPointer<PevraController> self(this);
    std::exception_ptr failure;
    try {
        co_await api_->restore();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || disposed_) {
        co_return;
    }
    // With a session, booting_ stays true until _restoreAccount() settles, possibly over several
    // retries. Without one, or when restoring failed, booting ends below and a failure is shown.
    if (!failure && api_->hasSession()) {
        co_await _restoreAccount();
        co_return;
    }
    if (failure) {
        report(failure);
    }
    booting_ = false;
    _emit();
}

QCoro::Task<void> PevraController::_restoreAccount() {
    if (disposed_ || me_ || !booting_) {
        co_return; // signed in by other means meanwhile
    }
    QPointer<PevraController> self(this);
    std::exception_ptr failure;
    // Set only by a failed /api/me. A transport failure inside _activate() comes when me_ is
    // already set, so it is reported without planning another restore.
    bool unreachable = false;
    try {
        QJsonObject response;
        try {
            response = co_await api_->request(QStringLiteral("/api/me"));
        } catch (...) {
            unreachable = transportFailure(std::current_exception());
            throw;
        }
        if (!self || disposed_) {
            co_return;
        }
        const Person profile(object(response.value(QStringLiteral("user"))));
        if (profile.id().isEmpty()) {
            throw ApiError(0, kNoProfile);
        }
        co_await _switchAccount(profile.id());
        if (!self || disposed_) {
            co_return;
        }
        me_ = profile;
        co_await _activate();
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a catch handler, and the 401 case
        // below has to await clearSession().
        failure = std::current_exception();
    }
    if (!self || disposed_) {
        co_return;
    }
    if (!unreachable) {
        _clearTransportBanner(); // the server answered
    }
    if (unreachable && !me_ && api_->hasSession()) {
        // The server is out of reach, not refusing: keep the session, show the connection state
        // and ask again with the event stream's back-off.
        report(failure);
        connection_ = ConnectionState::reconnecting;
        // With reconnectAttempts_ at 0 the timer runs 1000 ms, at 3 it runs 8000 ms, and from 5 on
        // 30000 ms. booting_ stays true, which lets the timer's call pass the check at the top.
        restoreTimer_.start(reconnectDelay(reconnectAttempts_) * 1000);
        ++reconnectAttempts_;
        _emit();
        co_return;
    }
    // No account and no retry planned, so the back-off starts again from its shortest delay.
    if (!me_) {
        reconnectAttempts_ = 0;
        connection_ = ConnectionState::offline;
    }
    if (failure) {
        // Failures other than this 401, such as a server error, keep the stored session and only
        // show their message.
        if (apiStatus(failure) == 401 && !me_) {
            // The stored session is no longer valid: forget it and show the sign-in screen.
            std::exception_ptr clearFailure;
            try {
                co_await api_->clearSession();
            } catch (...) {
                clearFailure = std::current_exception();
            }
            if (!self) {
                co_return;
            }
            if (clearFailure) {
                report(clearFailure);
            }
        } else {
            report(failure);
        }
    }
    booting_ = false;
    _emit();
}

QCoro::Task<bool> PevraController::login(QString username, QString password, QString otp,
                                         bool remember) {
    // A second call during a sign-in returns false and leaves the banner and the running attempt
    // as they are.
    if (signingIn_) {
        co_return false;
    }
    QPointer<PevraController> self(this);
    signingIn_ = true;
    error_.reset();
    _emit();
    // Set before the request, so the choice already applies when the answer arrives.
    api_->setPersistSession(remember);
    std::exception_ptr failure;
    try {
        // The password goes out exactly as typed, since blanks may belong to it; only the name and
        // the one-time code are trimmed.
        QJsonObject body{{QStringLiteral("username"), username.trimmed()},
                         {QStringLiteral("password"), password}};
        if (!otp.isEmpty()) {
            body.insert(QStringLiteral("otp"), otp.trimmed());
        }
        const QJsonObject response =
            co_await api_->request(QStringLiteral("/api/login"), QJsonValue(body), QStringLiteral("POST"));
        if (!self || disposed_) {
            co_return false;
        }
        const Person profile(object(response.value(QStringLiteral("user"))));
        if (profile.id().isEmpty()) {
            throw ApiError(0, kNoProfile);
        }
        // me_ must still name the former account here: _switchAccount() compares it with the new
        // id, and assigning the profile first would make the two equal and drop nothing.
        co_await _switchAccount(profile.id());
        if (!self || disposed_) {
            co_return false;
        }
        me_ = profile;
        co_await _activate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    if (failure) {
        report(failure);
    }
    // Reached after success and failure alike, so a rejected sign-in can be tried again.
    signingIn_ = false;
    _emit();
    co_return !failure;
}

QCoro::Task<void> PevraController::acceptAuthentication(QJsonObject response) {
    // The profile is checked before anything is dropped: a response without an id leaves the
    // present account as it was, and the exception goes to the caller.
    const Person profile(object(response.value(QStringLiteral("user"))));
    if (profile.id().isEmpty()) {
        throw ApiError(0, kNoProfile);
    }
    QPointer<PevraController> self(this);
    co_await _switchAccount(profile.id());
    if (!self || disposed_) {
        co_return;
    }
    me_ = profile;
    booting_ = false;
    error_.reset();
    co_await _activate();
    if (!self) {
        co_return;
    }
    _emit();
}

QCoro::Task<void> PevraController::_switchAccount(QString newId) {
    // Signing in again as the same account keeps its lists, drafts and outbox in memory.
    if (!me_ || me_->id() == newId) {
        co_return;
    }
    // Another account signs in over this one: keep this account's record under its own name and
    // drop everything of it from memory, so nothing of it is posted or saved as the new account.
    _detach(flushLocalState());
    // QCoro runs a task at once up to its first suspension, so the flush above has begun while me_
    // still names the old account. The drop must not come before it.
    co_await _dropAccountState();
}

// Brings up the account in me_, which the caller has set. The steps build on each other: secrets
// are bound, the local record is read, the chat list is loaded, and only then does the event
// stream open.
QCoro::Task<void> PevraController::_activate() {
    QPointer<PevraController> self(this);
    // The new number also ends an earlier activation still waiting at one of its awaits, so two
    // cannot both go on to _connect().
    const int generation = ++accountGeneration_;
    restoreTimer_.stop();
    reconnectAttempts_ = 0;
    connection_ = ConnectionState::connecting;
    if (!me_) {
        co_return;
    }
    const QString id = me_->id();
    std::exception_ptr bindFailure;
    try {
        co_await secrets_->initialize(id);
    } catch (...) {
        bindFailure = std::current_exception();
    }
    if (!self || !_current(generation)) {
        co_return;
    }
    // A failed binding is shown, but the rest of the sign-in goes on.
    if (bindFailure) {
        report(bindFailure);
    }
    co_await _restoreLocalState();
    if (!self || !_current(generation)) {
        co_return;
    }
    _emit();
    co_await refreshChats();
    if (!self || !_current(generation)) {
        co_return;
    }
    _connect();
    // Nothing later depends on these three, so they run unattended and their failures are dropped.
    _detach(refreshStories());
    _detach(stickers_->refresh());
    _detach(stickers_->initializePreferences());
}

QCoro::Task<void> PevraController::resume() {
    if (disposed_ || !me_) {
        co_return;
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    co_await refreshChats();
    if (!self || !_current(generation)) {
        co_return;
    }
    // Read only after the refresh, as the open chat may have changed or closed during that await.
    if (selected_ && !selected_->secret()) {
        co_await refreshMessages(selected_->id());
        if (!self || !_current(generation)) {
            co_return;
        }
    }
    if (connection_ != ConnectionState::online) {
        _connect();
    }
}

QCoro::Task<void> PevraController::logout() {
    QPointer<PevraController> self(this);
    // The call is ended before /api/logout, while its session is still open. Failures of both are
    // ignored; one from _clear() reaches the caller.
    if (calls_->active()) {
        try {
            co_await calls_->end();
        } catch (...) {
            // Signing out goes on; the call is reset with the account.
        }
        if (!self) {
            co_return;
        }
    }
    try {
        co_await api_->request(QStringLiteral("/api/logout"), QJsonValue(QJsonObject{}),
                               QStringLiteral("POST"));
    } catch (...) {
        // The local sign-out does not depend on the server.
    }
    if (!self) {
        co_return;
    }
    co_await _clear();
}

// Empties memory only. The stored record is the caller's concern: _switchAccount() flushes it
// beforehand, _clear() removes it afterwards.
QCoro::Task<void> PevraController::_dropAccountState() {
    QPointer<PevraController> self(this);
    saveTimer_.stop();
    // Raised before the first await, so the running stream is already out of date while the call
    // is being reset.
    ++connectionGeneration_;
    try {
        co_await calls_->reset();
    } catch (...) {
        // A call that cannot be reset is released with the account all the same.
    }
    if (!self) {
        co_return;
    }
    secrets_->reset();
    secretExpiryTimer_.stop();
    stickers_->reset();
    // Raised before the fields are emptied: a task suspended under the old number stops at its
    // next _current() instead of writing into the next account.
    ++accountGeneration_;
    ++selectionGeneration_;

    me_.reset();
    selected_.reset();
    historyAnchor_.reset();
    chats_.clear();
    stories_.clear();
    historyMessages_.clear();
    historyHasMore_ = false;
    pinned_.clear();
    typingUntil_.clear();
    typingTimer_.stop();
    chatMessages_.clear();
    chatHasMore_.clear();
    outbox_.clear();
    lastRead_.clear();
    pageRefreshes_.clear();
    arrivedDuringRefresh_.clear();
    drafts_.clear(); // its save request does nothing now that no one is signed in

    // Nothing of the former account may stay under way.
    loadingMessages_ = false;
    refreshingChats_ = false;
    refreshAgain_ = false;
    // A refresh of the former account that ends later no longer holds the latest number, so it
    // cannot release the flag set by the next account's refresh. replayRun_ does the same for the
    // outbox replay.
    ++refreshRun_;
    sending_.clear();
    loadingOlderChats_.clear();
    replayingOutbox_ = false;
    replayAgain_ = false;
    ++replayRun_;
    restoring_ = false;
    // Taken out of the member before finish(), so that a caller resumed by it does not find the
    // finished completion there.
    if (auto waiters = std::exchange(refreshWaiters_, nullptr)) {
        waiters->finish();
    }
    _settleOutbox();
    if (!self) {
        co_return;
    }

    reconnectTimer_.stop();
    refreshTimer_.stop();
    // Has to precede the wait, which ends only with the stream's task. Waiting keeps the old
    // stream from overlapping the next one.
    api_->stopEvents();
    const auto stream = std::exchange(streamDone_, nullptr);
    co_await finished(stream);
    if (!self) {
        co_return;
    }
    connection_ = ConnectionState::offline;
}

QCoro::Task<void> PevraController::_clear() {
    QPointer<PevraController> self(this);
    // Copied now because the drop empties me_, and the id is needed afterwards to name the record.
    const std::optional<QString> id = me_ ? std::optional<QString>(me_->id()) : std::nullopt;
    co_await _dropAccountState();
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await api_->clearSession();
        if (!self) {
            co_return;
        }
        if (id) {
            const QString name = accountBucket(api_->base(), *id);
            SecureAccountState *store = store_;
            // Named: g++ 12 destroys a lambda converted in place inside a co_await twice.
            const std::function<QCoro::Task<void>()> removal = [store, name] { return store->remove(name); };
            // Queued in the ordered chain behind storage work already there; a removal that
            // overtook a write would leave the record on the device. The lambda holds copies, not
            // the controller.
            co_await storageChain_.run(removal);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // Sent before the rethrow, so screens show the sign-out even when clearing the storage failed.
    _emit();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> PevraController::_handleError(std::exception_ptr error) {
    if (apiStatus(error) == 401 && me_) {
        QPointer<PevraController> self(this);
        try {
            co_await _clear();
        } catch (...) {
            // The account is signed out in memory; the banner below says so.
        }
        if (!self) {
            co_return;
        }
        // Written after _clear(), so it replaces whatever the banner showed until then.
        error_ = kSessionEnded;
        _emit();
        co_return;
    }
    report(error);
}

void PevraController::dispose() {
    if (disposed_) {
        return;
    }
    // Started first, while disposed_ is still false and the api still open.
    _detach(flushLocalState());
    saveTimer_.stop();
    ++connectionGeneration_;
    disposed_ = true;
    ++accountGeneration_;
    reconnectTimer_.stop();
    restoreTimer_.stop();
    refreshTimer_.stop();
    api_->stopEvents();
    // Cut before secrets_->dispose(), so that its last signals do not reach this object.
    disconnect(secrets_.get(), nullptr, this, nullptr);
    secrets_->dispose();
    secretExpiryTimer_.stop();
    calls_->dispose();
    typingTimer_.stop();
    stickers_->dispose();
    // Closed after the services are disposed. The sends released next then resume with disposed_
    // already set.
    api_->close();
    _settleOutbox(); // sends waiting for their turn end now
}

} // namespace pevra
