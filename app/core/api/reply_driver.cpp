/*
 * Turns the signals of one QNetworkReply into steps a coroutine can await. The constructor routes
 * the reply's signals into `activity`; a wait loops over testing for failure, testing its own
 * condition and suspending in ActivityWait until the next activity or its deadline. An activity
 * therefore only means "look again", and spurious or merged wake-ups do no harm. The request steps
 * run in the order sending, sent, head, and then the body is read. When time runs out, the reply
 * is marked and aborted before the exception leaves, so later calls on the same driver report a
 * time-out too.
 */
#include "core/api/reply_driver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace pevra {

namespace {

const QString kNoConnection = QStringLiteral("Нет соединения с сервером");
const QString kTimeout = QStringLiteral("Сервер не ответил. Проверьте соединение и повторите.");
const QString kTls = QStringLiteral("Не удалось проверить защищённое соединение");
const QString kClosed = QStringLiteral("Соединение закрыто");

// HTTP answers that QNetworkReply reports as errors of their own; the status tells it all.
bool isHttpLevel(QNetworkReply::NetworkError error) {
    // The range tests rely on Qt numbering its content errors and its server errors as two
    // contiguous blocks. A 404, for example, becomes ContentNotFoundError, which lies inside the
    // first block. The two protocol errors sit outside both and are named one by one.
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolUnknownError ||
           error == QNetworkReply::ProtocolInvalidOperationError;
}

// An expired deadline gives 0, which waitActivity answers with false without suspending.
std::chrono::milliseconds left(const QDeadlineTimer &deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// Suspends until the driver shows activity or the time runs out. The coroutine is always
// resumed from a posted call, never inside a signal of the reply, and a wake that arrives after
// the waiting frame went is dropped.
class ActivityWait {
public:
    // The state sits on the heap because the signal handlers and the posted resume can outlive
    // this object.
    ActivityWait(ReplyDriver *driver, std::chrono::milliseconds timeout)
        : driver_(driver), timeout_(timeout), state_(std::make_shared<State>()) {}
    ActivityWait(ActivityWait &&) = default;
    ActivityWait &operator=(ActivityWait &&) = delete;
    ~ActivityWait() {
        // A moved-from wait has no state left, so only the final owner tears it down.
        if (!state_) return;
        // A posted resume may still hold the state; this flag keeps it from touching a destroyed
        // frame.
        state_->alive = false;
        QObject::disconnect(state_->connection);
        state_->timer.reset();
    }

    // Always suspends and does not remember earlier activity. The callers test their condition
    // first, with no event loop turn between that test and the connect below, so no signal falls
    // in the gap.
    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        // The handlers hold the state weakly: the state owns the timer, and a strong capture in
        // the timer's own handler would keep both alive for good.
        std::weak_ptr<State> weak = state_;
        state_->connection = QObject::connect(driver_, &ReplyDriver::activity, [weak] { wake(weak, false); });
        state_->timer = std::make_unique<QTimer>();
        state_->timer->setSingleShot(true);
        QObject::connect(state_->timer.get(), &QTimer::timeout, [weak] { wake(weak, true); });
        state_->timer->start(timeout_);
    }

    // True when activity came before the time-out.
    bool await_resume() const noexcept { return !state_->timedOut; }

private:
    struct State {
        std::coroutine_handle<> handle;
        QMetaObject::Connection connection;
        std::unique_ptr<QTimer> timer;
        bool fired = false;
        bool timedOut = false;
        bool alive = true;
    };

    static void wake(const std::weak_ptr<State> &weak, bool timedOut) {
        auto state = weak.lock();
        if (!state || state->fired) return;
        // Activity and time-out may both come before the posted call runs. The first one decides
        // the result and the second is ignored, since a handle must not be resumed twice.
        state->fired = true;
        state->timedOut = timedOut;
        // The timer is left alone here, because this call may be running inside its timeout
        // signal; the destructor deletes it.
        QObject::disconnect(state->connection);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state] {
                if (state->alive) state->handle.resume();
            },
            Qt::QueuedConnection);
    }

    ReplyDriver *driver_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<State> state_;
};

} // namespace

// The flag handlers are connected before the relays, and Qt calls slots in connection order, so
// the flags are up to date when `activity` goes out.
ReplyDriver::ReplyDriver(QNetworkReply *reply) : reply_(reply) {
    connect(reply, &QNetworkReply::requestSent, this, [this] { sent_ = true; });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        if (sent > 0) sent_ = true;
        // A total of -1 means the size is unknown and never counts as uploaded. Progress of 0 out
        // of 0 sets uploaded_ but not sent_.
        if (total >= 0 && sent >= total) uploaded_ = true;
    });
    connect(reply, &QNetworkReply::requestSent, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::finished, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::uploadProgress, this, &ReplyDriver::activity);
    // The QPointer is already null when destroyed is emitted, so a woken wait finds no reply and
    // ends as Interrupted.
    connect(reply, &QObject::destroyed, this, &ReplyDriver::activity);
}

// Wait frames keep a plain `this`, so the driver must outlive them. Disconnecting comes first
// because abort() emits finished, which would otherwise reach a driver being destroyed.
ReplyDriver::~ReplyDriver() {
    if (!reply_) return;
    reply_->disconnect(this);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
}

void ReplyDriver::abort() {
    if (reply_ && reply_->isRunning()) reply_->abort();
}

// Gives 0 before the head has arrived and after the reply is gone.
int ReplyDriver::status() const {
    return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QByteArray ReplyDriver::header(const QByteArray &name) const {
    return reply_ ? reply_->rawHeader(name) : QByteArray();
}

QList<QByteArray> ReplyDriver::setCookies() const {
    QList<QByteArray> out;
    if (!reply_) return out;
    for (const auto &pair : reply_->rawHeaderPairs()) {
        if (pair.first.compare("set-cookie", Qt::CaseInsensitive) != 0) continue;
        // Several Set-Cookie headers arrive joined by line feeds.
        for (const QByteArray &one : pair.second.split('\n'))
            if (!one.trimmed().isEmpty()) out.append(one.trimmed());
    }
    return out;
}

bool ReplyDriver::headArrived() const {
    return reply_ && reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QCoro::Task<bool> ReplyDriver::waitActivity(std::chrono::milliseconds timeout) {
    // With no time left this fails at once, so a steady stream of signals cannot stretch a wait
    // past its deadline.
    if (timeout.count() <= 0) co_return false;
    co_return co_await ActivityWait(this, timeout);
}

void ReplyDriver::timedOut() {
    // Must be set before the abort: the reply then ends with OperationCanceledError, and this flag
    // is how checkFailure tells a time-out from an outside abort.
    timedOut_ = true;
    abort();
    throw TransportError(TransportError::Kind::Timeout, kTimeout);
}

void ReplyDriver::checkFailure() const {
    if (!reply_) throw TransportError(TransportError::Kind::Interrupted, kClosed);
    // The error is judged only once the reply has finished. After a normal return reply_ is not
    // null, which the waits below rely on.
    if (!reply_->isFinished()) return;
    const auto error = reply_->error();
    if (error == QNetworkReply::NoError) return;
    // An HTTP error with a head is an answer, not a transport failure: the caller can still read
    // its status and body. Without a head it falls through to Other.
    if (isHttpLevel(error) && headArrived()) return;
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        if (timedOut_) throw TransportError(TransportError::Kind::Timeout, kTimeout);
        throw TransportError(TransportError::Kind::Interrupted, kClosed);
    case QNetworkReply::TimeoutError:
        throw TransportError(TransportError::Kind::Timeout, kTimeout);
    case QNetworkReply::SslHandshakeFailedError:
        throw TransportError(TransportError::Kind::Tls, kTls);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        throw TransportError(TransportError::Kind::Connection, kNoConnection);
    default:
        throw TransportError(TransportError::Kind::Other, kNoConnection);
    }
}

// The two budgets do not share time: 10 s to open and 30 s for the head allow up to 40 s together.
QCoro::Task<void> ReplyDriver::waitForHead(std::chrono::milliseconds open, std::chrono::milliseconds head) {
    co_await waitSending(open);
    co_await waitHead(head);
}

QCoro::Task<void> ReplyDriver::waitSending(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        checkFailure();
        if (sent_ || headArrived() || reply_->isFinished()) co_return;
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<void> ReplyDriver::waitSent(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        checkFailure();
        // A server may answer before it has taken the whole body, so an early head ends this wait
        // as well.
        if (uploaded_ || headArrived() || reply_->isFinished()) co_return;
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<void> ReplyDriver::waitHead(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        checkFailure();
        // The head is tested before the finished state, as a short answer may have both by now.
        // Finished without an error and without a status is a failure.
        if (headArrived()) co_return;
        if (reply_->isFinished()) throw TransportError(TransportError::Kind::Other, kNoConnection);
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<std::optional<QByteArray>> ReplyDriver::read(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        if (!reply_) throw TransportError(TransportError::Kind::Interrupted, kClosed);
        // Buffered bytes go out before any error is looked at, so data received ahead of a broken
        // connection is delivered and the failure surfaces on a later call.
        if (reply_->bytesAvailable() > 0) co_return reply_->readAll();
        if (reply_->isFinished()) {
            checkFailure();
            co_return std::nullopt;
        }
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

// One deadline covers all the reads together. Bytes already buffered are still taken after it has
// passed; it throws only when a read would have to wait.
QCoro::Task<void> ReplyDriver::drain(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (co_await read(left(deadline))) {
    }
}

} // namespace pevra
