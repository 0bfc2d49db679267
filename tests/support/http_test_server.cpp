/*
 * Incoming bytes collect in a Connection record for each socket, and readFrom() cuts them into
 * requests, logs each one and passes it to the matching handler or the fallback. The answer goes
 * back through an HttpExchange, which holds only a guarded pointer to the socket, so a handler may
 * keep it after the connection has gone. Everything runs on Qt signals, so nothing moves unless
 * the owning thread's event loop turns. An entry in connections_ means the socket is still being
 * served; its removal tells a running parse loop to stop.
 */
#include "http_test_server.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pevra::test {

namespace {

// Codes without a case, such as the 503 sent after retire(), go out with the phrase "Status"; the
// number is what clients act on.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        return "Status";
    }
}

// Response headers come from handlers in whatever case they chose, so names are compared without
// case here, unlike request headers, which are stored in lower case.
bool hasHeaderNamed(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name) {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

} // namespace

QList<QPair<QByteArray, QByteArray>> jsonHeaders() {
    return {{"Content-Type", "application/json; charset=utf-8"}};
}

// Only the argument is lowered, because readFrom() has already lowered the stored names. The first
// match wins, and an absent header looks the same as an empty one; hasHeader() tells them apart.
QByteArray HttpRequest::header(const QByteArray &name) const {
    const QByteArray lower = name.toLower();
    for (const auto &h : headers)
        if (h.first == lower) return h.second;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray &name) const {
    const QByteArray lower = name.toLower();
    for (const auto &h : headers)
        if (h.first == lower) return true;
    return false;
}

void HttpExchange::respond(int status, const QByteArray &body,
                           const QList<QPair<QByteArray, QByteArray>> &headers) {
    sendHead(status, headers, body.size());
    write(body);
}

// The caller's headers are appended, not merged: passing a Content-Type here sends two of them.
void HttpExchange::respondJson(int status, const QJsonObject &object,
                               const QList<QPair<QByteArray, QByteArray>> &headers) {
    auto all = jsonHeaders();
    all += headers;
    respond(status, QJsonDocument(object).toJson(QJsonDocument::Compact), all);
}

void HttpExchange::sendHead(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                            qint64 contentLength) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &h : headers)
        head += h.first + ": " + h.second + "\r\n";
    if (contentLength >= 0) {
        // A Content-Length given by the handler wins, so a test can announce a length that differs
        // from the bytes it then writes.
        if (!hasHeaderNamed(headers, "content-length"))
            head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    } else {
        // Without a length the client can only find the end of the body by the connection closing,
        // so the head announces that.
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    write(head);
}

void HttpExchange::write(const QByteArray &bytes) {
    // The QPointer turns null when the socket is destroyed, so a late answer is dropped instead of
    // reaching a dead object.
    if (socket_) socket_->write(bytes);
}

void HttpExchange::close() {
    if (!socket_) return;
    socket_->flush();
    // Unlike abort(), this lets bytes still queued go out before the connection closes.
    socket_->disconnectFromHost();
}

bool HttpExchange::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

// Parse state kept between readyRead signals, since a head or body can arrive in several pieces.
// The buffer holds bytes not yet consumed, and remaining counts body bytes still awaited while
// inBody is set.
struct HttpTestServer::Connection {
    QByteArray buffer;
    bool inBody = false;
    qint64 remaining = 0;
    HttpRequest request;
};

HttpTestServer::HttpTestServer(Scheme scheme, QObject *parent) : QObject(parent), scheme_(scheme) {
    fallback_ = [](const HttpRequest &, std::shared_ptr<HttpExchange> exchange) {
        exchange->respondJson(404, QJsonObject{{"error", "not found"}});
    };
    if (scheme_ == Scheme::Https) {
        auto [cert, key] = makeCertificate();
        certificate_ = cert;
        key_ = key;
        auto *ssl = new QSslServer;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate_);
        config.setPrivateKey(key_);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->setSslConfiguration(config);
        server_.reset(ssl);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // For QSslServer this signal comes after the TLS handshake, so both schemes hand over sockets
    // that are ready to read. The loop empties the queue in case several are waiting.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (server_->hasPendingConnections())
            accept(server_->nextPendingConnection());
    });
}

HttpTestServer::~HttpTestServer() {
    server_->close();
    for (auto &[socket, _] : connections_) {
        // Must come before abort(), which emits disconnected at once: the handler from accept()
        // would erase from connections_ while this loop walks it.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

bool HttpTestServer::listen(quint16 port) {
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 HttpTestServer::port() const {
    return server_->serverPort();
}

QString HttpTestServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(scheme_ == Scheme::Https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port());
}

void HttpTestServer::route(const QByteArray &method, const QByteArray &path, HttpHandler handler) {
    routes_[{method, path}] = std::move(handler);
}

void HttpTestServer::setFallback(HttpHandler handler) {
    fallback_ = std::move(handler);
}

void HttpTestServer::retire() {
    // readFrom() tests this flag before looking up a handler; calling the emptied fallback_ would
    // throw std::bad_function_call. Clearing the handlers also releases what they captured.
    retired_ = true;
    routes_.clear();
    fallback_ = {};
}

// Changes the default for the whole process, so it affects configurations taken from the default
// afterwards, not copies already made.
void HttpTestServer::trustInThisProcess() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(certificate_);
    QSslConfiguration::setDefaultConfiguration(config);
}

void HttpTestServer::accept(QTcpSocket *socket) {
    ++opened_;
    connections_[socket] = std::make_shared<Connection>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // The erase result makes sure a connection is counted as closed once. The counter moves
        // before the signal, so listeners see the new value.
        if (connections_.erase(socket) == 0) return;
        ++closed_;
        socket->deleteLater();
        emit connectionClosed();
    });
    // Data that arrived before readyRead was connected may raise no further signal, so it is read
    // now.
    if (socket->bytesAvailable() > 0) readFrom(socket);
}

void HttpTestServer::readFrom(QTcpSocket *socket) {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    // Shared ownership keeps the state alive if a handler closes the socket and its map entry is
    // erased during this call.
    std::shared_ptr<Connection> c = found->second;
    c->buffer += socket->readAll();
    // One read can hold several requests; the loop goes on until the buffer lacks a full head or
    // body.
    for (;;) {
        if (!c->inBody) {
            const qsizetype end = c->buffer.indexOf("\r\n\r\n");
            if (end < 0) return;
            const QList<QByteArray> lines = c->buffer.left(end).split('\n');
            c->buffer.remove(0, end + 4);
            c->request = HttpRequest{};
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            c->request.method = first.value(0);
            c->request.target = first.value(1);
            // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1", the path "/a" and the query "b=1".
            const qsizetype q = c->request.target.indexOf('?');
            c->request.path = q < 0 ? c->request.target : c->request.target.left(q);
            c->request.query = q < 0 ? QByteArray() : c->request.target.mid(q + 1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                c->request.headers.append(
                    {line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
            }
            // A missing or unreadable length converts to 0, so such a request is complete once its
            // head is.
            c->remaining = c->request.header("content-length").toLongLong();
            c->inBody = true;
        }
        // With a length of 10 and 4 bytes buffered, 4 are taken, 6 remain and the function
        // returns; inBody stays set, so the next read resumes here.
        const qint64 take = std::min<qint64>(c->remaining, c->buffer.size());
        c->request.bodySize += take;
        if (c->request.bodySize <= keepBodyLimit_) c->request.body += c->buffer.left(take);
        c->buffer.remove(0, take);
        c->remaining -= take;
        if (c->remaining > 0) return;
        c->inBody = false;
        HttpRequest request = c->request;
        // Appending stopped when the size passed the limit, so the part kept until then is dropped
        // rather than shown as a whole body.
        if (request.bodySize > keepBodyLimit_) request.body.clear();
        // Logged before the handler runs, so requests() already includes the request being
        // answered.
        requests_.append(request);
        auto exchange = std::make_shared<HttpExchange>(socket);
        if (retired_) {
            exchange->respondJson(503, QJsonObject{{"error", "the test is over"}});
            if (!connections_.contains(socket)) return;
            continue;
        }
        auto route = routes_.find({request.method, request.path});
        const HttpHandler &handler = route != routes_.end() ? route->second : fallback_;
        // The handler may answer later; a copy keeps it alive if a route is replaced meanwhile.
        HttpHandler call = handler;
        call(request, exchange);
        emit requestReceived();
        // The handler or a signal listener may have ended the connection, and then the rest of the
        // buffer is not served.
        if (!connections_.contains(socket)) return;
    }
}

QPair<QSslCertificate, QSslKey> HttpTestServer::makeCertificate() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    X509 *x509 = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), long(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff));
    // Starts an hour back to tolerate clock differences and ends 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
    X509_set_pubkey(x509, key);
    X509_NAME *name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate because it signs itself; the CA extensions below
    // let it serve as its own trust anchor.
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    const char *extensions[][2] = {
        {"subjectAltName", "IP:127.0.0.1,IP:::1,DNS:localhost"},
        {"basicConstraints", "critical,CA:TRUE"},
        {"keyUsage", "critical,digitalSignature,keyCertSign"},
        {"extendedKeyUsage", "serverAuth"},
    };
    for (const auto &e : extensions) {
        X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
        if (ext) {
            X509_add_ext(x509, ext, -1);
            // X509_add_ext() stores a copy, so this one is still ours to free.
            X509_EXTENSION_free(ext);
        }
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(x509, key, EVP_sha256());

    auto toPem = [](auto writer) {
        BIO *bio = BIO_new(BIO_s_mem());
        writer(bio);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // Copies the bytes out, since the memory belongs to the BIO and goes with it.
        QByteArray pem(data, size);
        BIO_free(bio);
        return pem;
    };
    const QByteArray certPem = toPem([&](BIO *bio) { PEM_write_bio_X509(bio, x509); });
    const QByteArray keyPem =
        toPem([&](BIO *bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x509);
    EVP_PKEY_free(key);
    return {QSslCertificate(certPem, QSsl::Pem), QSslKey(keyPem, QSsl::Ec, QSsl::Pem)};
}

} // namespace pevra::test
