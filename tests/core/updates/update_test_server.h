#pragma once
// The update feed for the transport tests: scripted answers by path on the shared loopback
// HTTPS server, sent chunk by chunk so a test can stall, cut or overfill a body.

#include "http_test_server.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <optional>

namespace pevra::test {

class UpdateTestServer {
public:
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Content-Length: the body's size unless overridden; none when streamed.
        std::optional<qint64> declaredLength;
        // No Content-Length: the body ends when the connection closes.
        bool streamed = false;
        qint64 chunkSize = 16 * 1024;
        std::chrono::milliseconds chunkDelay{0};
        // Sends this many body bytes, then nothing more while keeping the connection open.
        std::optional<qint64> stallAfter;
        // Sends this many body bytes, then closes the connection.
        std::optional<qint64> dropAfter;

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
        Response droppingAfter(qint64 bytes) const {
            Response r = *this;
            r.dropAfter = bytes;
            return r;
        }
    };

    UpdateTestServer();

    [[nodiscard]] QString origin() const { return server_.baseUrl(); }
    // Trusts this server's certificate and nothing else.
    [[nodiscard]] QSslConfiguration clientTls() const;

    void route(const QByteArray &path, Response response) { routes_.insert(path, std::move(response)); }
    [[nodiscard]] int hits(const QByteArray &path) const;
    [[nodiscard]] int totalHits() const { return int(server_.requests().size()); }
    [[nodiscard]] const QList<HttpRequest> &requests() const { return server_.requests(); }
    [[nodiscard]] int openConnections() const { return server_.openConnections(); }

private:
    HttpTestServer server_{HttpTestServer::Scheme::Https};
    QHash<QByteArray, Response> routes_;
};

// A client TLS setting that trusts only the given certificate.
QSslConfiguration trusting(const QSslCertificate &certificate);

} // namespace pevra::test
