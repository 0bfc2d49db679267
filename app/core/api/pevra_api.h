#pragma once

#include "core/api/api_error.h"
#include "core/api/ordered_chain.h"
#include "core/api/server_event.h"
#include "core/api/set_cookie.h"
#include "core/storage/secure_session.h"

#include "pevra_config.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkRequest;

namespace pevra {

// Every step of a transfer is bounded on its own; tests inject short values.
struct ApiTimeouts {
    std::chrono::milliseconds open{22000}; // until the request has gone out
    std::chrono::milliseconds head{22000}; // until the response head arrives
    std::chrono::milliseconds body{22000}; // the whole body of a JSON answer
    std::chrono::milliseconds uploadSend{180000};
    std::chrono::milliseconds uploadHead{120000};
    std::chrono::milliseconds downloadIdle{45000};
    std::chrono::milliseconds eventsIdle{75000};
};

// The one client of the messenger server: JSON requests under "/api/", the cookie session
// saved in protected storage, the event stream, uploads, downloads and media addresses.
// Failures are ApiError, except where the event stream and downloads pass transport
// failures (TransportError) on as they are.
class PevraApi : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxResponseBytes = 8 * 1024 * 1024;
    static inline const QByteArray kUserAgent = QByteArrayLiteral("PEVRA-Native/0.3.1 (windows)");

    // The base must be https, or http on a loopback host; else std::invalid_argument.
    // A null session keeps the cookies in memory only.
    explicit PevraApi(SecureSession *session, QString base = QStringLiteral(PEVRA_SERVER_BASE),
                      ApiTimeouts timeouts = {}, QObject *parent = nullptr);
    ~PevraApi() override;

    [[nodiscard]] QUrl base() const { return base_; }
    // The origin of the base as saved with the session: scheme, host and port.
    [[nodiscard]] QString origin() const;
    // Resolves an "/api/" path (query included) against the base; std::invalid_argument when
    // it is not one or would leave the base's origin or the "/api/" tree.
    [[nodiscard]] QUrl uri(const QString &path) const;

    QCoro::Task<QJsonObject> request(QString path, std::optional<QJsonValue> data = std::nullopt,
                                     QString method = QStringLiteral("GET"));
    // The same with the body already written as JSON text (where its member order matters).
    QCoro::Task<QJsonObject> requestText(QString path, std::optional<QByteArray> json,
                                         QString method = QStringLiteral("GET"));

    QCoro::Task<void> restore();
    [[nodiscard]] bool hasSession() const { return !cookies_.isEmpty(); }
    QCoro::Task<void> clearSession();
    void close();
    [[nodiscard]] bool isClosed() const { return closed_; }

    [[nodiscard]] bool persistSession() const { return persistSession_; }
    void setPersistSession(bool persist) { persistSession_ = persist; }
    [[nodiscard]] std::optional<QString> deviceId() const { return deviceId_; }
    void setDeviceId(std::optional<QString> id) { deviceId_ = std::move(id); }
    [[nodiscard]] int sessionGeneration() const { return sessionGeneration_; }
    // The jar in insertion order.
    [[nodiscard]] const QList<SetCookie> &cookies() const { return cookies_; }

    // Opens the event stream (closing any earlier one) and delivers its events in order until
    // the server ends it (normal completion). Throws on failure, on 75 s without bytes and when
    // stopEvents() interrupts it.
    QCoro::Task<void> events(std::function<void(const ServerEvent &)> onEvent);
    void stopEvents();
    [[nodiscard]] bool eventsRunning() const { return !eventsClient_.isNull(); }

    // Streams the file to "/api/uploads"; progress receives the fraction sent, up to 1.
    QCoro::Task<QJsonObject> upload(QString filePath, QString kind, QString contentType,
                                    std::function<void(double)> progress = {});
    // Stores the medium in filePath (through filePath + ".part").
    QCoro::Task<void> download(QString mediaId, QString filePath);
    // The absolute address of a medium; empty for an id that cannot name one ("." or "..").
    [[nodiscard]] QString mediaUrl(const QString &mediaId, bool thumb = false) const;
    // The "cookie" header for media loads of the base's origin; empty while signed out.
    [[nodiscard]] QList<QPair<QByteArray, QByteArray>> mediaHeaders() const;
    // The same, but empty for an address of any other origin.
    [[nodiscard]] QList<QPair<QByteArray, QByteArray>> mediaHeaders(const QUrl &address) const;
    // A GET of a picture or medium at address: no redirect followed, the media headers (the
    // cookie only for the server's own origin), the client's user agent, the transfer limit.
    [[nodiscard]] QNetworkRequest mediaRequest(const QUrl &address, int transferTimeoutMs = 22000) const;

    [[nodiscard]] static QString originOf(const QUrl &url);

private:
    void headers_(QNetworkRequest &request) const;
    [[nodiscard]] QByteArray cookieHeader() const;
    QNetworkAccessManager *makeClient();
    QCoro::Task<void> acceptCookies_(QList<QByteArray> setCookies, int generation);
    void storeCookie(const SetCookie &cookie);
    void removeCookie(const QString &name);
    QCoro::Task<void> saveSession();
    QCoro::Task<void> deleteSavedSession();

    QUrl base_;
    SecureSession *session_;
    ApiTimeouts timeouts_;
    QNetworkAccessManager *client_;
    QList<SetCookie> cookies_;
    QPointer<QNetworkAccessManager> eventsClient_;
    bool closed_ = false;
    int sessionGeneration_ = 0;
    bool persistSession_ = true;
    std::optional<QString> deviceId_;
    // Saved-session writes and deletions, in the order they were decided.
    OrderedChain sessionChain_;
};

} // namespace pevra
