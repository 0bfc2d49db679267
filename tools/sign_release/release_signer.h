#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace pevra {

inline constexpr const char *kReleaseAlgorithm = "ECDSA-P256-SHA256";
inline constexpr const char *kReleaseKeyId = "pevra-native-update-2026-01";

// The private half of a P-256 release signing key. Throws std::runtime_error on any failure.
class ReleaseSigningKey {
public:
    // A fresh key pair (tests make theirs at run time).
    static ReleaseSigningKey generate();
    // A PEM private key (PKCS#8 or SEC1), as written by `openssl genpkey`.
    static ReleaseSigningKey fromPem(const QByteArray &pem);
    static ReleaseSigningKey fromPemFile(const QString &path);

    ReleaseSigningKey(ReleaseSigningKey &&) noexcept;
    ReleaseSigningKey &operator=(ReleaseSigningKey &&) noexcept;
    ~ReleaseSigningKey();

    // The public half as Base64 DER SubjectPublicKeyInfo: the value of the build's update key.
    [[nodiscard]] QString publicKeyBase64() const;
    [[nodiscard]] QByteArray privateKeyPem() const;

    // ECDSA with SHA-256 over the exact bytes: r then s, 32 bytes each, big-endian.
    [[nodiscard]] QByteArray sign(const QByteArray &payload) const;

private:
    explicit ReleaseSigningKey(EVP_PKEY *key);
    struct Free {
        void operator()(EVP_PKEY *key) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// The manifest file around a signed payload: UTF-8 JSON with algorithm, keyId, payload and
// signature (both standard Base64).
[[nodiscard]] QByteArray releaseEnvelope(const QByteArray &payload, const QByteArray &signature);

// Signs the payload bytes and wraps them.
[[nodiscard]] QByteArray signRelease(const ReleaseSigningKey &key, const QByteArray &payload);

} // namespace pevra
