#pragma once
// The certificate a build trusts for its own server beside the system's: the bundled server on
// loopback has one made on the machine (PEVRA_SERVER_CA), which no public authority signed.

#include <QByteArray>

namespace pevra {

// Adds the PEM certificates to the authorities every TLS connection of this process trusts
// (Qt's default configuration); peers are verified as before. Returns how many were added.
int trustServerCertificates(const QByteArray &pem);

// The build's own certificate, when it has one; how many were added.
int trustBuiltInServerCertificate();

} // namespace pevra
