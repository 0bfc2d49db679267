/*
 * Extends Qt's default TLS configuration with extra authorities, either from given PEM text or
 * from the certificate compiled in. Call it before connecting, since sockets that already exist
 * keep their configuration.
 */
#include "core/api/server_trust.h"

#include "pevra_server_ca.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace pevra {

int trustServerCertificates(const QByteArray &pem) {
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty()) return 0;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> known = tls.caCertificates();
    QList<QSslCertificate> added;
    // Skips authorities already known or repeated in the input, so a second call with the same PEM
    // returns 0.
    for (const QSslCertificate &certificate : certificates)
        if (!certificate.isNull() && !known.contains(certificate) && !added.contains(certificate)) added << certificate;
    if (added.isEmpty()) return 0;
    tls.addCaCertificates(added);
    QSslConfiguration::setDefaultConfiguration(tls);
    return int(added.size());
}

int trustBuiltInServerCertificate() {
    static const QByteArray builtIn = QByteArrayLiteral(PEVRA_SERVER_CA_PEM);
    return builtIn.isEmpty() ? 0 : trustServerCertificates(builtIn);
}

} // namespace pevra
