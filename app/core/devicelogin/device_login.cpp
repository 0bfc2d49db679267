/*
 * Obtains a login request from the server, offers it as a link and a six-digit code, and polls
 * until it is approved, runs out or is answered with status 410. An approved answer goes to the
 * callback given at construction. The request object is the shared state that code(), qr() and
 * seconds() read, and a one-second tick emits changed() so the countdown is read again. create()
 * and dispose() raise generation_; a poll that resumes under an older number returns without
 * touching the shown state.
 */
#include "core/devicelogin/device_login.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/model/readers.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

namespace pevra {

const QString DeviceLogin::kExpired = QStringLiteral("Срок действия истёк. Создайте новый QR-код.");
const QString DeviceLogin::kOffline = QStringLiteral("Нет связи. Повторяем проверку…");
const QString DeviceLogin::kBadAnswer = QStringLiteral("Сервер не вернул корректный QR-код");

namespace {

// \A and \z tie the pattern to the whole text; $ would also accept a line break at the end.
const QRegularExpression kToken(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"));
const QRegularExpression kCode(QStringLiteral("\\A[0-9]{6}\\z"));

// Runs a task to its end without waiting; every failure is already handled inside.
QCoro::Task<void> unattended(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Dropping the returned task does not stop it: a QCoro coroutine runs on by itself and frees its
// frame when it ends.
void start(QCoro::Task<void> &&task) { unattended(std::move(task)); }

QJsonObject credentials(const QJsonObject &request) {
    return QJsonObject{{QStringLiteral("id"), request.value(QStringLiteral("id"))},
                       {QStringLiteral("secret"), request.value(QStringLiteral("secret"))}};
}

// Cancelling must outlive the object: the dialog deletes it right after disposing it.
QCoro::Task<void> cancelRequest(QPointer<PevraApi> api, QJsonObject request) {
    if (!api || !request.contains(QStringLiteral("id")) || !request.contains(QStringLiteral("secret"))) co_return;
    try {
        co_await api->request(QStringLiteral("/api/device-login/cancel"), QJsonValue(credentials(request)),
                              QStringLiteral("POST"));
    } catch (...) {
    }
}

} // namespace

DeviceLogin::DeviceLogin(PevraApi *api, Approval onApproved, QObject *parent)
    : QObject(parent), api_(api), onApproved_(std::move(onApproved)) {
    pollTimer_.setSingleShot(true);
    tickTimer_.setInterval(1000);
    connect(&tickTimer_, &QTimer::timeout, this, [this] { _emit(); });
}

DeviceLogin::~DeviceLogin() { dispose(); }

QString DeviceLogin::code() const {
    return request_ ? text(request_->value(QStringLiteral("code"))) : QString();
}

// Rounds up, so zero means the time is really over: 1 ms left gives 1, 10001 ms gives 11. The
// limits are applied to the double, before the cast, because a distant expiry might not fit an
// int.
int DeviceLogin::secondsLeft(qint64 expiresAtMs, qint64 nowMs) {
    const double left = std::ceil(static_cast<double>(expiresAtMs - nowMs) / 1000.0);
    if (left <= 0) return 0;
    if (left >= kMaxSeconds) return kMaxSeconds;
    return static_cast<int>(left);
}

int DeviceLogin::seconds() const {
    if (!request_) return 0;
    return secondsLeft(number(request_->value(QStringLiteral("expires_at"))), QDateTime::currentMSecsSinceEpoch());
}

// Only scheme, host and port of the base are used; its path is dropped. port() is -1 when the
// address names none. The token stands in the fragment, which browsers do not send to the server.
QString DeviceLogin::qrLink(const QUrl &base, const QString &token) {
    QString out = base.scheme() + QStringLiteral("://") + base.host(QUrl::FullyEncoded);
    if (base.port() != -1) out += QLatin1Char(':') + QString::number(base.port());
    return out + QStringLiteral("/#device=") + token;
}

QString DeviceLogin::qr() const {
    if (!request_ || !api_) return QString();
    return qrLink(api_->base(), text(request_->value(QStringLiteral("token"))));
}

QString DeviceLogin::countdownText(int seconds) {
    return QStringLiteral("Код действует ещё %1 сек.").arg(seconds);
}

void DeviceLogin::_emit() {
    if (!disposed_) emit changed();
}

// The poll connection is removed as well, since its lambda carries the number of one particular
// request.
void DeviceLogin::_stopTimers() {
    pollTimer_.stop();
    pollTimer_.disconnect(this);
    tickTimer_.stop();
}

void DeviceLogin::_schedulePoll(int generation) {
    // Without this, connections would pile up: after three polls a single timeout would start
    // three more.
    pollTimer_.disconnect(this);
    connect(&pollTimer_, &QTimer::timeout, this, [this, generation] {
        start(_poll(generation));
    });
    pollTimer_.start(kPollMs);
}

QCoro::Task<void> DeviceLogin::create() {
    // Taken out at once, so code() and qr() are empty while the new request is on its way. The old
    // one is cancelled on the server before the new one is asked for.
    const std::optional<QJsonObject> previous = std::exchange(request_, std::nullopt);
    _stopTimers();
    const int generation = ++generation_;
    // A new request starts unapproved: a failed approval must not stop its polling.
    approved_ = false;
    busy_ = true;
    message_.reset();
    _emit();
    const QPointer<DeviceLogin> self(this);
    if (previous) co_await _cancel(*previous);
    if (!self) co_return;
    // self is tested first, as the other operands read members of an object that may be gone.
    const auto current = [&] { return self && !disposed_ && generation_ == generation; };
    try {
        if (!api_) throw ApiError(0, kOffline);
        const QJsonObject response =
            co_await api_->request(QStringLiteral("/api/device-login"), QJsonValue(QJsonObject{}), QStringLiteral("POST"));
        if (!current()) {
            const QPointer<PevraApi> api = api_;
            co_await cancelRequest(api, response);
            co_return;
        }
        // Checked before it is stored, so a malformed answer does not become a QR code; request_
        // stays empty and the message tells why.
        if (!kToken.match(text(response.value(QStringLiteral("token")))).hasMatch() ||
            !kCode.match(text(response.value(QStringLiteral("code")))).hasMatch())
            throw ApiError(0, kBadAnswer);
        request_ = response;
        tickTimer_.start();
        // The first poll goes out immediately; later ones wait kPollMs.
        start(_poll(generation));
    } catch (const ApiError &error) {
        if (current()) message_ = error.message();
    } catch (const std::exception &) {
        if (current()) message_ = kOffline;
    }
    if (current()) {
        busy_ = false;
        _emit();
    }
}

QCoro::Task<void> DeviceLogin::_poll(int generation) {
    const QPointer<DeviceLogin> self(this);
    const auto current = [&] { return self && !disposed_ && generation_ == generation; };
    if (!current() || !request_ || approved_) co_return;
    // request_ was tested above, so zero here means expired rather than absent. No further poll is
    // planned, and the message stays until create() runs again.
    if (seconds() == 0) {
        message_ = kExpired;
        _stopTimers();
        _emit();
        co_return;
    }
    try {
        if (!api_) throw ApiError(0, kOffline);
        const QJsonObject body = credentials(*request_);
        const QJsonObject response =
            co_await api_->request(QStringLiteral("/api/device-login/poll"), QJsonValue(body), QStringLiteral("POST"));
        if (!current()) co_return;
        if (text(response.value(QStringLiteral("status"))) == QLatin1String("approved")) {
            // Set before the callback runs: if that fails, its message is shown but polling does
            // not resume, and dispose() no longer cancels the request.
            approved_ = true;
            _stopTimers();
            if (onApproved_) {
                auto approval = onApproved_(response);
                co_await std::move(approval);
            }
            if (!current()) co_return;
            _emit();
            co_return;
        }
        // A regular answer removes an earlier connection message.
        message_.reset();
    } catch (const ApiError &error) {
        if (!current()) co_return;
        message_ = error.message();
        // The request is gone on the server, so polling ends. After other errors the message is
        // shown and the next poll is still planned.
        if (error.status() == 410) {
            _stopTimers();
            _emit();
            co_return;
        }
    } catch (const std::exception &) {
        if (!current()) co_return;
        message_ = kOffline;
    }
    if (!current()) co_return;
    _emit();
    // After a failed approval callback nothing is polled again (approved stays set).
    if (!approved_) _schedulePoll(generation);
}

QCoro::Task<void> DeviceLogin::_cancel(QJsonObject request) {
    const QPointer<PevraApi> api = api_;
    co_await cancelRequest(api, std::move(request));
}

// Repeated calls do nothing, so the destructor may follow an explicit call. Raising generation_
// makes a poll under way drop its answer. An unapproved request is cancelled with a copy of its
// data, so request_ can be emptied right after.
void DeviceLogin::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    _stopTimers();
    if (request_ && !approved_) start(cancelRequest(api_, *request_));
    request_.reset();
}

} // namespace pevra
