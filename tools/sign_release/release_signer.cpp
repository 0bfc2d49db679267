/*
 * Turns an OpenSSL P-256 private key into signed release manifests. Each factory obtains a raw
 * EVP_PKEY and hands it to the private constructor, after which the object owns it. signRelease()
 * passes the payload to sign(), which converts OpenSSL's DER signature to a fixed 64-byte form,
 * and then wraps both in JSON through releaseEnvelope(). OpenSSL failures go through fail(), which
 * throws, so raw handles must be released before it is called.
 */
#include "release_signer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace pevra {

namespace {

// Empties the thread's OpenSSL error queue before throwing, so a later call does not find stale
// errors there.
[[noreturn]] void fail(const char *what) {
    ERR_clear_error();
    throw std::runtime_error(what);
}

// Frees the key on rejection because the caller still holds it as a raw pointer. On success
// ownership stays with the caller.
void requireP256(EVP_PKEY *key) {
    char group[64] = {};
    size_t length = 0;
    // The type is tested first, so an RSA key is refused before its group is queried. OpenSSL
    // reports P-256 under the name prime256v1.
    if (!EVP_PKEY_is_a(key, "EC") ||
        EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 ||
        qstrcmp(group, "prime256v1") != 0) {
        EVP_PKEY_free(key);
        fail("the release signing key must be an EC key on P-256");
    }
}

} // namespace

// Defined here because the header only forward-declares the OpenSSL key type.
void ReleaseSigningKey::Free::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

ReleaseSigningKey::ReleaseSigningKey(EVP_PKEY *key) : key_(key) {}
ReleaseSigningKey::ReleaseSigningKey(ReleaseSigningKey &&) noexcept = default;
ReleaseSigningKey &ReleaseSigningKey::operator=(ReleaseSigningKey &&) noexcept = default;
ReleaseSigningKey::~ReleaseSigningKey() = default;

ReleaseSigningKey ReleaseSigningKey::generate() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key) fail("cannot generate a P-256 key");
    return ReleaseSigningKey(key);
}

ReleaseSigningKey ReleaseSigningKey::fromPem(const QByteArray &pem) {
    // The BIO reads the caller's buffer in place without copying, so pem must stay alive until
    // BIO_free.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio) fail("out of memory");
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) fail("not a PEM private key");
    requireP256(key);
    return ReleaseSigningKey(key);
}

ReleaseSigningKey ReleaseSigningKey::fromPemFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the key file");
    return fromPem(file.readAll());
}

QString ReleaseSigningKey::publicKeyBase64() const {
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the output buffer, which is copied into bytes and then
    // released with OPENSSL_free.
    const int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0) fail("cannot encode the public key");
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray ReleaseSigningKey::privateKeyPem() const {
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) fail("out of memory");
    // No cipher is passed, so the PEM comes out unencrypted.
    if (PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        fail("cannot encode the private key");
    }
    char *data = nullptr;
    // data points into memory owned by the BIO, so it is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

QByteArray ReleaseSigningKey::sign(const QByteArray &payload) const {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t derLength = 0;
    // The null output buffer makes this first EVP_DigestSign report only the maximum signature
    // size.
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx, nullptr, &derLength,
                       reinterpret_cast<const unsigned char *>(payload.constData()),
                       size_t(payload.size())) != 1) {
        EVP_MD_CTX_free(ctx);
        fail("cannot sign");
    }
    QByteArray der(qsizetype(derLength), Qt::Uninitialized);
    // Rewrites derLength with the actual size, which can be below the maximum, so the parse
    // further down uses derLength and not der.size().
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(der.data()), &derLength,
                       reinterpret_cast<const unsigned char *>(payload.constData()),
                       size_t(payload.size())) != 1) {
        EVP_MD_CTX_free(ctx);
        fail("cannot sign");
    }
    EVP_MD_CTX_free(ctx);

    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(derLength));
    if (!sig) fail("cannot read the signature");
    // DER integers vary in length, so each is left-padded to 32 bytes. An r of 31 bytes gets one
    // leading zero, and s still starts at offset 32.
    QByteArray rs(64, '\0');
    const bool ok =
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(rs.data()), 32) == 32 &&
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(rs.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) fail("cannot encode the signature");
    return rs;
}

// Base64 carries the payload through JSON byte for byte. The signature is not checked against the
// payload here, so callers must pass a matching pair.
QByteArray releaseEnvelope(const QByteArray &payload, const QByteArray &signature) {
    QJsonObject envelope;
    envelope.insert(QStringLiteral("algorithm"), QString::fromLatin1(kReleaseAlgorithm));
    envelope.insert(QStringLiteral("keyId"), QString::fromLatin1(kReleaseKeyId));
    envelope.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toBase64()));
    envelope.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

QByteArray signRelease(const ReleaseSigningKey &key, const QByteArray &payload) {
    return releaseEnvelope(payload, key.sign(payload));
}

} // namespace pevra
