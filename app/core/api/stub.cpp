/*
 * Gives the event parser, the cookie functions and PevraApi bodies that do almost nothing: parsers
 * return empty results, and most network calls complete at once. What does work is the URL
 * arithmetic and the session bookkeeping in clearSession and close. The parser and cookie
 * definitions have the same signatures as those in server_event.cpp and set_cookie.cpp, so a
 * program can link only one set.
 */
#include "core/api/pevra_api.h"
#include "core/api/server_event.h"
#include "core/api/set_cookie.h"

namespace pevra {

QList<ServerEvent> EventParser::feed(QByteArrayView) { return {}; }
void EventParser::finish() {}
QList<ServerEvent> parseEvents(const QList<QByteArray> &) { return {}; }
std::optional<SetCookie> SetCookie::parse(const QString &) { return std::nullopt; }
QString SetCookie::format() const { return name + QLatin1Char('=') + value; }
std::optional<QDateTime> parseCookieDate(const QString &) { return std::nullopt; }
QString formatCookieDate(const QDateTime &) { return {}; }

PevraApi::PevraApi(SecureSession *session, QString base, ApiTimeouts timeouts, QObject *parent)
    : QObject(parent), base_(base), session_(session), timeouts_(timeouts),
      client_(new QNetworkAccessManager(this)) {}
PevraApi::~PevraApi() = default;
QString PevraApi::origin() const { return originOf(base_); }
// Scheme, host and port remain; user info, path, query and fragment go.
QString PevraApi::originOf(const QUrl &url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                        QUrl::RemoveUserInfo)
        .toString();
}
// Standard URL resolution: a path starting with "/" replaces the base's path, and an absolute URL
// replaces the base altogether.
QUrl PevraApi::uri(const QString &path) const { return base_.resolved(QUrl(path)); }
QCoro::Task<QJsonObject> PevraApi::request(QString, std::optional<QJsonValue>, QString) {
    throw ApiError(0, QStringLiteral("Нет соединения с сервером"));
    // Never reached, but it makes the function a coroutine, so the ApiError is stored in the task
    // and raised when awaited, not at the call.
    co_return {};
}
QCoro::Task<void> PevraApi::restore() { co_return; }
QCoro::Task<void> PevraApi::clearSession() {
    ++sessionGeneration_;
    cookies_.clear();
    deviceId_.reset();
    co_return;
}
// Raises the generation as clearSession does, but leaves the cookies and the device id in place.
void PevraApi::close() {
    closed_ = true;
    ++sessionGeneration_;
}
QCoro::Task<void> PevraApi::events(std::function<void(const ServerEvent &)>) { co_return; }
void PevraApi::stopEvents() {}
// The progress callback is never called, and the result is an empty object.
QCoro::Task<QJsonObject> PevraApi::upload(QString, QString, QString, std::function<void(double)>) {
    co_return {};
}
QCoro::Task<void> PevraApi::download(QString, QString) { co_return; }
QString PevraApi::mediaUrl(const QString &, bool) const { return {}; }
QList<QPair<QByteArray, QByteArray>> PevraApi::mediaHeaders() const { return {}; }
QList<QPair<QByteArray, QByteArray>> PevraApi::mediaHeaders(const QUrl &) const { return {}; }

} // namespace pevra
