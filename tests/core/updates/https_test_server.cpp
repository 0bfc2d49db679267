/*
 * Runs a small HTTPS server inside the test process, with a certificate made on the spot. The
 * constructor issues a test CA and a server certificate signed by it, then listens on a free local
 * port; clients take their TLS settings from the server so that they accept that CA. A connection
 * is read until its headers are complete, recorded, answered from the table of routes and closed.
 * Bodies go out in timed pieces, so a route can also stall, break off or announce a wrong length.
 * Routes are looked up when a request arrives, so they must be set before it.
 */
#include "https_test_server.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace pevra::test {

namespace {

// The CA's private key is not among the fields: it signs once and is freed, so nothing more can be
// issued under this CA.
struct Issued {
    QSslCertificate caCertificate;
    QSslCertificate certificate;
    QSslKey key;
};

// Used where a failure would otherwise show up later as a puzzling TLS error. It throws, so a
// failed setup ends the constructor of the server.
void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(what);
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's key, "keyid" from the issuer's certificate. X509_add_ext stores a copy, so the
// extension is freed here.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate without an issuer name; the caller sets the issuer, adds
// extensions, signs it and frees it.
X509 *newCertificate(EVP_PKEY *key, long serial, const char *commonName) {
    X509 *cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a small difference between clocks does not make it not yet valid,
    // and until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    return cert;
}

QByteArray pem(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
    // freed.
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

QByteArray pem(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so QSslKey can read it without
    // one.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

Issued issue() {
    // Shared by all calls in the process, so certificates of the same name differ in serial: the
    // first server gets 1 and 2, the next 3 and 4.
    static long serial = 1;
    EVP_PKEY *caKey = EVP_EC_gen("P-256");
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(caKey && key, "key generation");

    X509 *ca = newCertificate(caKey, serial++, "Pevra Test CA");
    // Issuer and subject are the same, which makes the CA self-signed.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before the leaf is made, because the leaf's authority key identifier is
    // copied from it.
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers names and extensions, so signing comes last; anything added later would
    // make it invalid.
    check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");

    X509 *leaf = newCertificate(key, serial++, "127.0.0.1");
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    addExtension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf, ca, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf, ca, NID_ext_key_usage, "serverAuth");
    // Clients connect by address, so the address has to be listed as an IP entry; a DNS entry
    // would not match it.
    addExtension(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(leaf, ca, NID_authority_key_identifier, "keyid");
    check(X509_sign(leaf, caKey, EVP_sha256()) > 0, "sign leaf");

    // PEM is the bridge between OpenSSL's objects and Qt's. The Qt objects keep their own data, so
    // everything from OpenSSL can be freed right after.
    Issued issued{QSslCertificate(pem(ca)), QSslCertificate(pem(leaf)), QSslKey(pem(key), QSsl::Ec)};
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
    // Qt reports unreadable PEM as a null object and not as an error, so it is checked here.
    check(!issued.key.isNull() && !issued.certificate.isNull(), "PEM round trip");
    return issued;
}

QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Writes one response body piece by piece on the socket's own timers.
struct Pump {
    // Becomes null when the socket is deleted, so a step that runs later can notice that the
    // client is gone.
    QPointer<QSslSocket> socket;
    HttpsTestServer::Response response;
    qint64 sent = 0;

    // Sends one piece and schedules the next. The order of the checks decides how it ends: a reset
    // comes before a stall, and both come before the normal close, so a reset set at the full body
    // length still breaks the connection.
    static void next(std::shared_ptr<Pump> self) {
        QSslSocket *socket = self->socket;
        if (!socket) return;
        const auto &r = self->response;
        if (r.resetAfter && self->sent >= *r.resetAfter) {
            socket->abort();
            return;
        }
        // Returns without a new timer: the connection stays open and silent until the client gives
        // up.
        if (r.stallAfter && self->sent >= *r.stallAfter) return;
        if (self->sent >= r.body.size()) {
            socket->disconnectFromHost();
            return;
        }
        // The piece is cut so that it stops exactly at the stall or reset point. With a body of
        // 100, pieces of 40 and a reset after 50, it writes 40, then 10, then aborts.
        qint64 limit = r.body.size();
        if (r.stallAfter) limit = std::min(limit, *r.stallAfter);
        if (r.resetAfter) limit = std::min(limit, *r.resetAfter);
        const qint64 n = std::min(r.chunkSize, limit - self->sent);
        socket->write(r.body.constData() + self->sent, n);
        self->sent += n;
        // The lambda holds the pump, which keeps it alive between steps. The socket is the timer's
        // context, so deleting the socket cancels the step and releases the pump.
        QTimer::singleShot(r.chunkDelay, socket, [self] { next(self); });
    }
};

} // namespace

HttpsTestServer::HttpsTestServer() {
    const Issued issued = issue();
    ca_ = issued.caCertificate;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(issued.certificate);
    tls.setPrivateKey(issued.key);
    // The server asks clients for no certificate; checking the server's certificate is the
    // client's part.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *socket = server_.nextPendingConnection())
            if (auto *ssl = qobject_cast<QSslSocket *>(socket)) serve(ssl);
    });
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide;
    // origin() reports the one chosen.
    check(server_.listen(QHostAddress::LocalHost, 0), "listen");
}

HttpsTestServer::~HttpsTestServer() = default;

QString HttpsTestServer::origin() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort());
}

QSslConfiguration HttpsTestServer::clientTls() const {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of CAs instead of adding to it. A client with the default configuration
    // does not know this CA and refuses the connection.
    tls.setCaCertificates({ca_});
    return tls;
}

// A second call for the same path replaces the earlier response, which lets a test change the
// answer between requests.
void HttpsTestServer::route(const QByteArray &path, Response response) { routes_.insert(path, std::move(response)); }

// Counts requests for paths without a route too, since hits are recorded before the lookup.
int HttpsTestServer::totalHits() const {
    int total = 0;
    for (const int n : hits_) total += n;
    return total;
}

void HttpsTestServer::serve(QSslSocket *socket) {
    ++open_;
    socket->setParent(this);
    // Both values belong to the connection and are shared with the read handler, which may run
    // several times for one request.
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        --open_;
        // Deleted later and not at once, because the socket is still sending its signal at this
        // point.
        socket->deleteLater();
    });
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer, answered] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        // Headers may arrive in pieces, so nothing happens until the blank line is there. After
        // that, further data is ignored: one connection gets one answer, which fits the
        // Connection: close header.
        if (*answered || end < 0) return;
        *answered = true;
        // Splitting at the line feed leaves a carriage return on each line, and the trimming below
        // removes it. "GET /a HTTP/1.1" gives method GET and path /a; a query string would stay
        // part of the path.
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Names are stored in lower case, so lookups must use lower case too. A line with no
            // colon, or with nothing before it, is skipped.
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        requests_.append(request);
        hits_[request.path] += 1;
        respond(socket, request);
    });
}

void HttpsTestServer::respond(QSslSocket *socket, const Request &request) {
    // The route is copied, so changing it while a body is being sent does not affect that answer.
    Response response = routes_.value(request.path, Response::withStatus(404, "no such path"));
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers) head += name + ": " + value + "\r\n";
    // A streamed response gives no length, so the client sees its end when the connection closes.
    // Otherwise the declared length wins over the real one, which lets a test announce more or
    // less than is sent.
    if (!response.streamed)
        head += "Content-Length: " + QByteArray::number(response.declaredLength.value_or(response.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    // The first piece is written at once, before this function returns; later ones follow on the
    // timer.
    auto pump = std::make_shared<Pump>(Pump{socket, std::move(response)});
    Pump::next(pump);
}

} // namespace pevra::test
