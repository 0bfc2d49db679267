#pragma once
// A scriptable loopback HTTP(S) server for transport tests. Handlers are matched by method and
// path (the query is not part of the match) and answer through an HttpExchange, at once or
// later, whole or in pieces, so tests can stall a head or a body, stream events or drop the
// connection. HTTPS uses a certificate made when the server starts; no client trusts it until
// trustInThisProcess() is called.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <memory>

namespace pevra::test {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;
    QByteArray query;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, in arrival order
    QByteArray body;
    qint64 bodySize = 0; // also counted when the body is not kept

    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] bool hasHeader(const QByteArray &name) const;
};

// One request's answer channel. It stays usable as long as the connection is open.
class HttpExchange {
public:
    explicit HttpExchange(QTcpSocket *socket) : socket_(socket) {}

    // A whole answer with Content-Length.
    void respond(int status, const QByteArray &body,
                 const QList<QPair<QByteArray, QByteArray>> &headers = {});
    void respondJson(int status, const QJsonObject &object,
                     const QList<QPair<QByteArray, QByteArray>> &headers = {});
    // The head only; with contentLength < 0 the body runs until close().
    void sendHead(int status, const QList<QPair<QByteArray, QByteArray>> &headers, qint64 contentLength = -1);
    void write(const QByteArray &bytes);
    void close();
    [[nodiscard]] bool isOpen() const;

private:
    QPointer<QTcpSocket> socket_;
};

using HttpHandler = std::function<void(const HttpRequest &, std::shared_ptr<HttpExchange>)>;

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    enum class Scheme { Http, Https };

    explicit HttpTestServer(Scheme scheme = Scheme::Http, QObject *parent = nullptr);
    ~HttpTestServer() override;

    // Starts listening on 127.0.0.1 (port 0: any free port); false when it cannot.
    bool listen(quint16 port = 0);
    [[nodiscard]] quint16 port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    [[nodiscard]] QString baseUrl() const;

    void route(const QByteArray &method, const QByteArray &path, HttpHandler handler);
    // Used when no route matches; the default answers 404 with {"error": "not found"}.
    void setFallback(HttpHandler handler);
    // From now on no handler runs and every request is answered 503: for the end of a test,
    // when the state the handlers use is going away but the server still has turns to serve.
    void retire();
    // Bodies above this size are counted but not kept (default 16 MiB).
    void setKeepBodyLimit(qint64 bytes) { keepBodyLimit_ = bytes; }

    [[nodiscard]] const QList<HttpRequest> &requests() const { return requests_; }
    [[nodiscard]] int connectionsOpened() const { return opened_; }
    [[nodiscard]] int connectionsClosed() const { return closed_; }
    [[nodiscard]] int openConnections() const { return opened_ - closed_; }

    [[nodiscard]] const QSslCertificate &certificate() const { return certificate_; }
    // Adds this server's certificate to the process's default trust store.
    void trustInThisProcess() const;

    // A self-signed certificate for 127.0.0.1, ::1 and localhost with its private key.
    static QPair<QSslCertificate, QSslKey> makeCertificate();

signals:
    void requestReceived();
    void connectionClosed();

private:
    struct Connection;
    void accept(QTcpSocket *socket);
    void readFrom(QTcpSocket *socket);

    Scheme scheme_;
    std::unique_ptr<QTcpServer> server_;
    QSslCertificate certificate_;
    QSslKey key_;
    std::map<std::pair<QByteArray, QByteArray>, HttpHandler> routes_;
    HttpHandler fallback_;
    bool retired_ = false;
    qint64 keepBodyLimit_ = 16 * 1024 * 1024;
    QList<HttpRequest> requests_;
    std::map<QTcpSocket *, std::shared_ptr<Connection>> connections_;
    int opened_ = 0;
    int closed_ = 0;
};

// Common header sets.
QList<QPair<QByteArray, QByteArray>> jsonHeaders();

} // namespace pevra::test
