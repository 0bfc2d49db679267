/*
 * Draws the id's bytes from OpenSSL and throws if that fails; 12 bytes fill four Base64 groups of
 * 3, hence exactly 16 characters.
 */
#include "core/api/client_id.h"

#include <QByteArray>

#include <openssl/rand.h>

#include <stdexcept>

namespace pevra {

QString newClientId() {
    QByteArray bytes(12, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size())) != 1)
        throw std::runtime_error("secure random source failed");
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace pevra
