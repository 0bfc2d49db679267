#include "core/api/reply_driver.h"

#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QTimer>

namespace pevra {

namespace {

const QString kNoConnection = QStringLiteral("Нет соединения с сервером");
const QString kTimeout = QStringLiteral("Сервер не ответил. Проверьте соединение и повторите.");
const QString kTls = QStringLiteral("Не удалось проверить защищённое соединение");
const QString kClosed = QStringLiteral("Соединение закрыто");

// HTTP answers that QNetworkReply reports as errors of their own; the status tells it all.
bool isHttpLevel(QNetworkReply::NetworkError error) {
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolInvalidOperationError;
}

std::chrono::milliseconds left(const QDeadlineTimer &deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

ReplyDriver::ReplyDriver(QNetworkReply *reply) : reply_(reply) {
    connect(reply, &QNetworkReply::requestSent, this, [this] { sent_ = true; });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        if (sent > 0) sent_ = true;
        if (total >= 0 && sent >= total) uploaded_ = true;
    });
    connect(reply, &QNetworkReply::requestSent, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::finished, this, &ReplyDriver::activity);
    connect(reply, &QNetworkReply::uploadProgress, this, &ReplyDriver::activity);
    connect(reply, &QObject::destroyed, this, &ReplyDriver::activity);
}

ReplyDriver::~ReplyDriver() {
    if (!reply_) return;
    reply_->disconnect(this);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
}

void ReplyDriver::abort() {
    if (reply_ && reply_->isRunning()) reply_->abort();
}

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
    if (timeout.count() <= 0) co_return false;
    // One wake-up per wait: a queued qCoro(signal, timeout) is resumed once per emission, and a
    // second emission queued before the first resumed it touches the finished wait.
    QTimer wake;
    wake.setSingleShot(true);
    bool fired = false;
    const auto conn = connect(this, &ReplyDriver::activity, &wake, [&] { fired = true; wake.start(0); });
    wake.start(timeout);
    co_await qCoro(&wake, &QTimer::timeout);
    disconnect(conn);
    co_return fired;
}

void ReplyDriver::timedOut() {
    timedOut_ = true;
    abort();
    throw TransportError(TransportError::Kind::Timeout, kTimeout);
}

void ReplyDriver::checkFailure() const {
    if (!reply_) throw TransportError(TransportError::Kind::Interrupted, kClosed);
    if (!reply_->isFinished()) return;
    const auto error = reply_->error();
    if (error == QNetworkReply::NoError) return;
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
        if (uploaded_ || headArrived() || reply_->isFinished()) co_return;
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<void> ReplyDriver::waitHead(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        checkFailure();
        if (headArrived()) co_return;
        if (reply_->isFinished()) throw TransportError(TransportError::Kind::Other, kNoConnection);
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<std::optional<QByteArray>> ReplyDriver::read(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
        if (!reply_) throw TransportError(TransportError::Kind::Interrupted, kClosed);
        if (reply_->bytesAvailable() > 0) co_return reply_->readAll();
        if (reply_->isFinished()) {
            checkFailure();
            co_return std::nullopt;
        }
        if (!co_await waitActivity(left(deadline))) timedOut();
    }
}

QCoro::Task<void> ReplyDriver::drain(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (co_await read(left(deadline))) {
    }
}

} // namespace pevra
