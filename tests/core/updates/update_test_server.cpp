/*
 * Answers requests with scripted responses looked up by path and feeds each body out through a
 * timer-driven pump. The fallback handler sends the head and starts the pump at offset 0; a step
 * writes one chunk and schedules the next, until the body, a stall point or a drop point is
 * reached.
 */
#include "update_test_server.h"

#include <QTimer>

#include <memory>
#include <stdexcept>

namespace pevra::test {

namespace {

using Response = UpdateTestServer::Response;

void pump(QObject *context, std::shared_ptr<HttpExchange> exchange, std::shared_ptr<const Response> r, qint64 sent) {
    if (!exchange->isOpen()) return;
    if (r->dropAfter && sent >= *r->dropAfter) return exchange->close();
    // Tested before the end of the body, so a stallAfter equal to the body size keeps even a
    // streamed connection open.
    if (r->stallAfter && sent >= *r->stallAfter) return;
    if (sent >= r->body.size()) {
        if (r->streamed) exchange->close();
        return;
    }
    qint64 limit = r->body.size();
    // Clipping makes the cut exact: with stallAfter 10, chunkSize 16 and a longer body, 10 bytes
    // go out and the next step stops.
    if (r->stallAfter) limit = std::min(limit, *r->stallAfter);
    if (r->dropAfter) limit = std::min(limit, *r->dropAfter);
    const qint64 n = std::min(r->chunkSize, limit - sent);
    exchange->write(r->body.mid(sent, n));
    QTimer::singleShot(r->chunkDelay, context, [context, exchange, r, sent, n] { pump(context, exchange, r, sent + n); });
}

} // namespace

QSslConfiguration trusting(const QSslCertificate &certificate) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({certificate});
    return tls;
}

UpdateTestServer::UpdateTestServer() {
    server_.setFallback([this](const HttpRequest &request, std::shared_ptr<HttpExchange> exchange) {
        // A copy, so routing the path again leaves a body already under way unchanged.
        const auto r = std::make_shared<const Response>(routes_.value(request.path, Response::withStatus(404)));
        exchange->sendHead(r->status, r->headers, r->streamed ? -1 : r->declaredLength.value_or(r->body.size()));
        pump(&server_, exchange, r, 0);
    });
    if (!server_.listen()) throw std::runtime_error("the update test server cannot listen");
}

QSslConfiguration UpdateTestServer::clientTls() const { return trusting(server_.certificate()); }

int UpdateTestServer::hits(const QByteArray &path) const {
    int n = 0;
    for (const auto &request : server_.requests()) n += request.path == path ? 1 : 0;
    return n;
}

} // namespace pevra::test
