#pragma once
// Every cryptographic step of secret chats, on OpenSSL's libcrypto. Nothing here keeps state:
// the secret-chat service holds the keys and passes them in.
//
// The formats are fixed so that any peer built on the standard primitives interoperates:
// P-256 keys as PKCS#8 DER and 65-byte uncompressed points, a 32-byte ECDH root, a per-message
// AES-256-GCM key from HKDF-SHA-256, a 12-byte nonce and a 16-byte tag appended to the cipher,
// all byte strings as base64url without padding.

#include "core/secret/secret_buffer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace pevra {

// Enters the message-key salt, the additional data and the fingerprint; shared by every client.
inline constexpr char secretProtocolLabel[] = "pevra-native-1";

// A malformed input (bad encoding, wrong sizes, unknown version). Never shown to the user.
class SecretFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the library itself: a key that is no P-256 key, a point off the curve,
// a failed authentication.
class SecretCryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// base64url without "=" padding.
[[nodiscard]] QString secretEncode(QByteArrayView bytes);
// Refuses anything but [A-Za-z0-9_-]+ and lengths no encoding can have.
[[nodiscard]] QByteArray secretDecode(const QString &text);
// The same, straight into a buffer that cleanses itself (for key material).
[[nodiscard]] SecretBuffer secretDecodeKey(const QString &text);
[[nodiscard]] QByteArray secretRandom(int count);

// {"privatePkcs8": encoded PKCS#8 DER, "publicKey": encoded uncompressed point}.
[[nodiscard]] QJsonObject createNativeSecretPair();
// The 32-byte ECDH root of a chat from the own private key and the peer's point.
[[nodiscard]] SecretBuffer deriveNativeSecret(const QString &privatePkcs8, const QString &peerKey);

// The body of the send request: {"kind": "secret", "clientId", "iv", "cipher"}.
[[nodiscard]] QJsonObject sealNativeSecret(const SecretBuffer &root, const QString &chatId,
                                           const QString &senderId, const QString &clientId,
                                           const QString &text);
// The sealed body as it is posted, members in the order "kind", "clientId", "iv", "cipher".
[[nodiscard]] QByteArray sealedBodyText(const QJsonObject &sealed);
// Opens the server's meta {"v": 1, "iv", "cipher"} of a message.
[[nodiscard]] QString openNativeSecret(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                                       const QString &clientId, const QJsonObject &meta);

// 16 groups of 4 upper-case hex digits; fromKey is the initiator's key, toKey the acceptor's.
[[nodiscard]] QString nativeSecretFingerprint(const QString &chatId, const QString &fromKey,
                                              const QString &toKey);

// The building blocks, exposed for the known-answer tests.
namespace secret_detail {
// A compact JSON array of strings as JSON.stringify writes it: only '"', '\' and control
// characters escaped, "/" and non-ASCII kept as they are.
[[nodiscard]] QByteArray compactJsonArray(const QStringList &items);
[[nodiscard]] QByteArray aad(const QString &chatId, const QString &senderId, const QString &clientId);
[[nodiscard]] SecretBuffer messageKey(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                                      const QString &clientId);
[[nodiscard]] SecretBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info,
                                      std::size_t length);
// Ciphertext with the 16-byte tag appended.
[[nodiscard]] QByteArray aesGcmSeal(const SecretBuffer &key, QByteArrayView iv, QByteArrayView aad,
                                    QByteArrayView plain);
[[nodiscard]] QByteArray aesGcmOpen(const SecretBuffer &key, QByteArrayView iv, QByteArrayView aad,
                                    QByteArrayView sealed);
[[nodiscard]] QByteArray sha256(QByteArrayView data);
// The raw uncompressed point of a PKCS#8 private key (to check a stored pair).
[[nodiscard]] QByteArray publicPointOf(const QString &privatePkcs8);
// Seal with a given nonce; sealNativeSecret draws it.
[[nodiscard]] QJsonObject sealWithNonce(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                                        const QString &clientId, const QString &text, QByteArrayView nonce);
} // namespace secret_detail

} // namespace pevra
