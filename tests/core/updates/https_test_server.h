#pragma once
// A scriptable HTTPS server on loopback for the updater's transport tests. Its certificate
// (for 127.0.0.1) is issued at run time by a test CA that only clientTls() trusts.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QString>

#include <chrono>
#include <optional>

namespace pevra::test {

class HttpsTestServer : public QObject {
public:
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Content-Length: the body's size unless overridden; none with `streamed`.
        std::optional<qint64> declaredLength;
        // No Content-Length: the body ends when the connection closes.
        bool streamed = false;
        qint64 chunkSize = 16 * 1024;
        std::chrono::milliseconds chunkDelay{0};
        // Sends this many body bytes, then nothing more while keeping the connection open.
        std::optional<qint64> stallAfter;
        // Sends this many body bytes, then resets the connection.
        std::optional<qint64> resetAfter;

        static Response ok(QByteArray body) {
            Response r;
            r.body = std::move(body);
            return r;
        }
        static Response withStatus(int status, QByteArray body = {}) {
            Response r = ok(std::move(body));
            r.status = status;
            return r;
        }
        Response header(const QByteArray &name, const QByteArray &value) const {
            Response r = *this;
            r.headers.append({name, value});
            return r;
        }
        Response declaring(qint64 length) const {
            Response r = *this;
            r.declaredLength = length;
            return r;
        }
        Response streaming() const {
            Response r = *this;
            r.streamed = true;
            return r;
        }
        Response inChunks(qint64 size, std::chrono::milliseconds delay = {}) const {
            Response r = *this;
            r.chunkSize = size;
            r.chunkDelay = delay;
            return r;
        }
        Response stallingAfter(qint64 bytes) const {
            Response r = *this;
            r.stallAfter = bytes;
            return r;
        }
        Response resettingAfter(qint64 bytes) const {
            Response r = *this;
            r.resetAfter = bytes;
            return r;
        }
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
    };

    HttpsTestServer();
    ~HttpsTestServer() override;

    [[nodiscard]] QString origin() const;
    // Trusts this server's CA and nothing else.
    [[nodiscard]] QSslConfiguration clientTls() const;

    void route(const QByteArray &path, Response response);
    [[nodiscard]] int hits(const QByteArray &path) const { return hits_.value(path); }
    [[nodiscard]] int totalHits() const;
    [[nodiscard]] const QList<Request> &requests() const { return requests_; }
    // Connections that are still open.
    [[nodiscard]] int openConnections() const { return open_; }

private:
    void serve(QSslSocket *socket);
    void respond(QSslSocket *socket, const Request &request);

    QSslServer server_;
    QSslCertificate ca_;
    QHash<QByteArray, Response> routes_;
    QHash<QByteArray, int> hits_;
    QList<Request> requests_;
    int open_ = 0;
};

} // namespace pevra::test
