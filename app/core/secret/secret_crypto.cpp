/*
 * Seals and opens secret-chat messages with OpenSSL and makes the keys they rest on. A key pair
 * made here is later combined with the peer's public point by ECDH into a 32-byte root, and each
 * message gets its own AES key from that root and the chat, sender and client ids. Sealing runs
 * text through UTF-8, key derivation, AES-GCM and base64url; opening walks the same path backwards
 * and must be given the same ids. The only shared state is the three algorithm objects fetched on
 * first use. Failures leave as exceptions, so no caller receives a partial result.
 */
#include "core/secret/secret_crypto.h"

#include "core/api/api_error.h"
#include "core/controller/ordered_json.h"

#include <QJsonValue>
#include <QStringDecoder>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace pevra {

namespace secret_detail {
// A plain memset on memory that is about to be freed may be optimised away; OPENSSL_cleanse is
// not.
void secureZero(void *data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }
} // namespace secret_detail

namespace {

constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;
// An uncompressed point is the marker byte 4 followed by two 32-byte coordinates: 1 + 32 + 32 =
// 65.
constexpr int kPointLength = 65;
constexpr std::size_t kRootLength = 32;
// Counted in UTF-16 units, as QString::size() does, so an emoji outside the basic plane uses two
// of them.
constexpr int kMaxTextUnits = 4000;
// Applies to decoded bytes with the tag included. A UTF-16 unit takes at most 3 bytes in UTF-8, so
// the longest text that can be sealed gives 4000 * 3 + 16 = 12016 bytes and fits.
constexpr int kMaxCipherLength = 18000;

// These empty deleters let unique_ptr release each OpenSSL object with its matching free function,
// also when fail() throws halfway through an operation.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF *p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); }
};
struct MdFree {
    void operator()(EVP_MD *p) const { EVP_MD_free(p); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Takes the library's queued error text (or the fallback) and raises it.
[[noreturn]] void fail(const char *fallback) {
    // The queue belongs to the thread and hands out its oldest entry first. Reading it until it is
    // empty keeps the newest code in last and leaves nothing behind that a later, unrelated
    // failure would report as its own.
    unsigned long code = ERR_get_error();
    unsigned long last = code;
    while (code != 0) {
        last = code;
        code = ERR_get_error();
    }
    if (last != 0) {
        char text[256];
        // Cuts the text to the buffer and terminates it, so a long library message cannot overrun
        // the array.
        ERR_error_string_n(last, text, sizeof text);
        throw SecretCryptoError(text);
    }
    throw SecretCryptoError(fallback);
}

// The algorithms are fetched once; every operation runs on the one UI thread.
EVP_KDF *hkdf() {
    // The static owns the object and callers only borrow the pointer, so they must not free it. If
    // the fetch fails, the static stays null and every later call throws again without another
    // fetch.
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        fail("HKDF unavailable");
    return kdf.get();
}

EVP_CIPHER *aes256gcm() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher)
        fail("AES-256-GCM unavailable");
    return cipher.get();
}

EVP_MD *sha256md() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md)
        fail("SHA-256 unavailable");
    return md.get();
}

const unsigned char *bytes(QByteArrayView view) { return reinterpret_cast<const unsigned char *>(view.data()); }

// Answers false for keys of other types and curves instead of throwing, so the caller picks the
// error.
bool isP256(EVP_PKEY *key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return false;
    // OpenSSL reports the curve under the name "prime256v1", even though key generation accepts
    // the alias "P-256". The returned length leaves out the terminator, so the view compares
    // exactly the name.
    return QByteArrayView(group, static_cast<qsizetype>(length)) == "prime256v1";
}

QByteArray rawPoint(EVP_PKEY *key) {
    unsigned char point[kPointLength];
    std::size_t length = 0;
    // A compressed point would be 33 bytes and start with 2 or 3; both tests refuse it. The order
    // of the conditions matters: point[0] is read only once the export has succeeded and filled
    // all 65 bytes.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) !=
            1 ||
        length != kPointLength || point[0] != 4)
        fail("Cannot export the public point");
    return QByteArray(reinterpret_cast<const char *>(point), kPointLength);
}

// A PKCS#8 DER private key that must be on P-256; trailing bytes are refused.
Pkey importPrivate(const QString &privatePkcs8) {
    const SecretBuffer der = secretDecodeKey(privatePkcs8);
    // The decoder moves this pointer past what it has parsed. If a structure ends after 138 of 140
    // bytes, the cursor stops 2 short of the end and the key is refused.
    const unsigned char *cursor = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    if (!info || cursor != der.data() + der.size())
        fail("Invalid PKCS#8 private key");
    Pkey key(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
    if (!key)
        fail("Invalid PKCS#8 private key");
    // Thrown directly and not through fail(), because a valid key on another curve is no library
    // error and need not have queued any text.
    if (!isP256(key.get()))
        throw SecretCryptoError("The private key is not a P-256 key");
    return key;
}

// A 65-byte uncompressed point, checked to lie on the curve.
Pkey importPoint(QByteArrayView point) {
    char group[] = "prime256v1";
    // The array only points at group and point, so both must stay alive until EVP_PKEY_fromdata
    // has read them. The length 0 for the group name tells OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(point.data()),
                                          static_cast<std::size_t>(point.size())),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        fail("Invalid P-256 public key");
    // Ownership is taken before the check below, so a refused point still frees its key.
    Pkey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Building a key from data and validating it are separate steps; this one makes sure that ECDH
    // is never run with a point that is not a valid public key on the curve.
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        fail("Invalid P-256 public key");
    return key;
}

QByteArray utf8(const QString &text) { return text.toUtf8(); }

// The bytes written here enter the additional data and the fingerprint hash, so they must match
// the peer's exactly. One character escaped differently would make the tag check fail or the
// fingerprints differ. The continue statements in the switch move on to the next character of the
// loop.
void appendEscaped(QByteArray &out, const QString &text) {
    static const char kHex[] = "0123456789abcdef";
    out.append('"');
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        const auto escapeUnit = [&](char16_t unit) {
            out.append("\\u");
            out.append(kHex[(unit >> 12) & 0xF]);
            out.append(kHex[(unit >> 8) & 0xF]);
            out.append(kHex[(unit >> 4) & 0xF]);
            out.append(kHex[unit & 0xF]);
        };
        switch (c) {
        case u'"':
            out.append("\\\"");
            continue;
        case u'\\':
            out.append("\\\\");
            continue;
        case u'\b':
            out.append("\\b");
            continue;
        case u'\f':
            out.append("\\f");
            continue;
        case u'\n':
            out.append("\\n");
            continue;
        case u'\r':
            out.append("\\r");
            continue;
        case u'\t':
            out.append("\\t");
            continue;
        default:
            break;
        }
        // The control characters with a short form were handled by the switch, so only the others
        // below 0x20 get here.
        if (c < 0x20) {
            escapeUnit(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            // Both halves have to be converted together, since neither has a UTF-8 form alone. The
            // pair D83D DE00 becomes the four bytes F0 9F 98 80, and the extra increment then
            // steps over the second half.
            out.append(QString(text.constData() + i, 2).toUtf8());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // A lone surrogate has no UTF-8 form; JSON.stringify writes it escaped.
            escapeUnit(c);
        } else {
            out.append(QString(QChar(c)).toUtf8());
        }
    }
    out.append('"');
}

// JSON.stringify(value) of a member read as text; "null" where it is missing.
QString memberText(const QJsonObject &object, const char *name) {
    const QJsonValue value = object.value(QLatin1StringView(name));
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 17);
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        // The word "null" is itself decodable base64url: four characters that give 3 bytes. A
        // missing "iv" or "cipher" therefore gets through secretDecode and is stopped by the size
        // check in openNativeSecret, as 3 is neither 12 nor at least 16.
        return QStringLiteral("null");
    default:
        // Arrays and objects end here; the brackets and the space are outside the base64url
        // alphabet, so secretDecode refuses the text.
        return QStringLiteral("[object Object]");
    }
}

} // namespace

QString secretEncode(QByteArrayView bytes) {
    // fromRawData wraps the caller's bytes without copying them, which is enough because the
    // encoding is finished before this statement ends.
    return QString::fromLatin1(
        QByteArray::fromRawData(bytes.data(), bytes.size())
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// An empty text is an error here, so a successful result holds at least one byte.
QByteArray secretDecode(const QString &text) {
    if (text.isEmpty())
        throw SecretFormatError("Invalid base64url");
    // Checked on the UTF-16 text, before toLatin1() below would replace characters it cannot
    // represent. Padding is refused too, since "=" is not in the set.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                        c == u'-' || c == u'_';
        if (!ok)
            throw SecretFormatError("Invalid base64url");
    }
    // A single character left over after the groups of four carries 6 bits, less than one byte. A
    // 65-byte point encodes to 87 characters, and 87 % 4 is 3, which is fine.
    if (text.size() % 4 == 1)
        throw SecretFormatError("Invalid base64url length");
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding |
                                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw SecretFormatError("Invalid base64url");
    return std::move(result.decoded);
}

SecretBuffer secretDecodeKey(const QString &text) {
    QByteArray decoded = secretDecode(text);
    SecretBuffer key(decoded);
    // QByteArray does not clear its memory when it is freed, so the decoded key is wiped by hand
    // once the buffer has been built from it.
    secret_detail::secureZero(decoded.data(), static_cast<std::size_t>(decoded.size()));
    return key;
}

// The array starts uninitialised, but a failing source throws, so unfilled bytes are never
// returned. A count of zero gives an empty array without asking the source.
QByteArray secretRandom(int count) {
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        fail("The random source failed");
    return out;
}

QJsonObject createNativeSecretPair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("Cannot generate a P-256 key");
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key.get()));
    if (!info)
        fail("Cannot export the private key");
    // With a null output the encoder only reports the length, which sizes the buffer for the
    // second call.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0)
        fail("Cannot export the private key");
    SecretBuffer der(static_cast<std::size_t>(length));
    // The encoder advances the pointer it is given, so it gets a copy and der keeps pointing at
    // its start.
    unsigned char *cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length)
        fail("Cannot export the private key");
    return QJsonObject{{QStringLiteral("privatePkcs8"), secretEncode(der.view())},
                       {QStringLiteral("publicKey"), secretEncode(rawPoint(key.get()))}};
}

// Each side combines its own private key with the other's public point, and both arrive at the
// same 32 bytes. The root is the raw ECDH output; messageKey passes it through HKDF before
// anything is encrypted with it.
SecretBuffer deriveNativeSecret(const QString &privatePkcs8, const QString &peerKey) {
    const QByteArray point = secretDecode(peerKey);
    // Checked before the private key is decoded, so a malformed peer key is reported as a format
    // error and not as a library failure.
    if (point.size() != kPointLength || static_cast<unsigned char>(point.at(0)) != 4)
        throw SecretFormatError("Invalid uncompressed P-256 point");
    const Pkey own = importPrivate(privatePkcs8);
    const Pkey peer = importPoint(point);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    std::size_t length = 0;
    // The last argument of EVP_PKEY_derive_set_peer_ex asks OpenSSL to validate the peer key as
    // well. The derive call with a null output only reports the size of the secret, which is 32 on
    // this curve.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != kRootLength)
        fail("ECDH failed");
    SecretBuffer root(kRootLength);
    // The length goes in as the room in the buffer and comes back as the bytes written, hence the
    // second comparison.
    if (EVP_PKEY_derive(ctx.get(), root.data(), &length) != 1 || length != kRootLength)
        fail("ECDH failed");
    return root;
}

QJsonObject sealNativeSecret(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                             const QString &clientId, const QString &text) {
    // This error is an ApiError with text for the user, unlike the format and crypto errors raised
    // elsewhere here.
    if (text.isEmpty() || text.size() > kMaxTextUnits)
        throw ApiError(400, QStringLiteral("Секретное сообщение должно содержать от 1 до 4000 символов"));
    // The message key depends only on the root and the ids, so sealing twice under one clientId
    // uses the same key. A fresh random nonce for each call keeps the pair of key and nonce from
    // repeating, which AES-GCM depends on.
    return secret_detail::sealWithNonce(root, chatId, senderId, clientId, text, secretRandom(kNonceLength));
}

QByteArray sealedBodyText(const QJsonObject &sealed) {
    // QJsonObject keeps its members sorted by key and would put "cipher" first, so the order is
    // passed separately.
    static const QStringList kOrder{QStringLiteral("kind"), QStringLiteral("clientId"), QStringLiteral("iv"),
                                    QStringLiteral("cipher")};
    return orderedText(sealed, kOrder);
}

QString openNativeSecret(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                         const QString &clientId, const QJsonObject &meta) {
    const QJsonValue version = meta.value(QLatin1StringView("v"));
    // The version has to be a JSON number; the string "1" is refused.
    if (!version.isDouble() || version.toDouble() != 1.0)
        throw SecretFormatError("Unknown secret-message version");
    const QByteArray iv = secretDecode(memberText(meta, "iv"));
    const QByteArray cipher = secretDecode(memberText(meta, "cipher"));
    // A cipher of exactly 16 bytes is allowed: it is the tag alone, around an empty text.
    if (iv.size() != kNonceLength || cipher.size() < kTagLength || cipher.size() > kMaxCipherLength)
        throw SecretFormatError("Invalid secret-message size");
    // The ids must be those the sender used. They enter both the key and the additional data, so a
    // message moved to another chat, sender or clientId fails authentication.
    const SecretBuffer key = secret_detail::messageKey(root, chatId, senderId, clientId);
    QByteArray plain = secret_detail::aesGcmOpen(key, iv, secret_detail::aad(chatId, senderId, clientId), cipher);
    // Stateless makes a multi-byte sequence cut off at the end count as an error; otherwise the
    // decoder would hold it back and wait for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString does the decoding. Declaring
    // the variable as auto would postpone that until after the wipe below.
    QString text = decoder.decode(plain);
    secret_detail::secureZero(plain.data(), static_cast<std::size_t>(plain.size()));
    // Tested after the wipe, so the decrypted bytes are cleared on the error path as well.
    if (decoder.hasError())
        throw SecretCryptoError("The message is not valid UTF-8");
    return text;
}

// The order of the keys is part of the hash: both sides must pass the initiator's key first, or
// they see different fingerprints for the same chat.
QString nativeSecretFingerprint(const QString &chatId, const QString &fromKey, const QString &toKey) {
    const QByteArray digest = secret_detail::sha256(
        secret_detail::compactJsonArray({QString::fromLatin1(secretProtocolLabel), chatId, fromKey, toKey}));
    const QByteArray hex = digest.toHex().toUpper();
    QString out;
    // 32 digest bytes give 64 hex digits, which is 16 groups with 15 spaces between them: 79
    // characters.
    out.reserve(79);
    for (qsizetype i = 0; i < hex.size(); i += 4) {
        if (i > 0)
            out.append(QLatin1Char(' '));
        out.append(QLatin1StringView(hex.constData() + i, 4));
    }
    return out;
}

namespace secret_detail {

// Quoting and escaping keep the borders between items clear, so different lists never give the
// same bytes. There is no whitespace, and an empty list gives "[]".
QByteArray compactJsonArray(const QStringList &items) {
    QByteArray out("[");
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendEscaped(out, items.at(i));
    }
    out.append(']');
    return out;
}

// For chat 7, sender 3 and client c1 this is ["pevra-native-1","7","3","c1"]. The bytes are
// authenticated but not sent with the message; the receiver rebuilds them from its own ids.
QByteArray aad(const QString &chatId, const QString &senderId, const QString &clientId) {
    return compactJsonArray({QString::fromLatin1(secretProtocolLabel), chatId, senderId, clientId});
}

SecretBuffer messageKey(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                        const QString &clientId) {
    if (root.size() != kRootLength)
        throw SecretFormatError("Invalid shared key length");
    // For chat 7, sender 3 and client c1 the salt is "pevra-native-1/7" and the info "3/c1". Any
    // change to these strings gives other keys, and messages sealed before it no longer open.
    const QByteArray salt = QByteArray(secretProtocolLabel) + '/' + utf8(chatId);
    const QByteArray info = utf8(senderId) + '/' + utf8(clientId);
    return hkdfSha256(root.view(), salt, info, kRootLength);
}

// HKDF over SHA-256 can produce at most 255 * 32 = 8160 bytes; a longer request makes the
// derivation fail and throw.
SecretBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, std::size_t length) {
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx)
        fail("HKDF failed");
    char digest[] = "SHA256";
    // OSSL_PARAM wants non-const pointers; the KDF only reads them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.data()),
                                          static_cast<std::size_t>(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()),
                                          static_cast<std::size_t>(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()),
                                          static_cast<std::size_t>(info.size())),
        OSSL_PARAM_construct_end(),
    };
    SecretBuffer out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1)
        fail("HKDF failed");
    return out;
}

QByteArray aesGcmSeal(const SecretBuffer &key, QByteArrayView iv, QByteArrayView aad, QByteArrayView plain) {
    if (key.size() != 32)
        throw SecretFormatError("Invalid AES-256 key length");
    if (iv.size() != kNonceLength)
        throw SecretFormatError("Invalid AES-GCM nonce length");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // GCM does not pad, so the cipher is as long as the text: 5 bytes in give 5 + 16 = 21 bytes
    // out.
    QByteArray out(plain.size() + kTagLength, Qt::Uninitialized);
    auto *cursor = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    int total = 0;
    // A null output marks the input as additional data, which has to be fed in before the first
    // byte of text.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), bytes(iv), nullptr) != 1 ||
        (!aad.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes(aad), int(aad.size())) != 1))
        fail("AES-GCM failed");
    if (!plain.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), cursor, &written, bytes(plain), int(plain.size())) != 1)
            fail("AES-GCM failed");
        total += written;
    }
    // Final adds no bytes in GCM mode but completes the tag, so it must run before the tag is
    // read.
    if (EVP_EncryptFinal_ex(ctx.get(), cursor + total, &written) != 1)
        fail("AES-GCM failed");
    total += written;
    // The tag is written straight behind the cipher, where aesGcmOpen looks for it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, cursor + total, kTagLength),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1)
        fail("AES-GCM failed");
    out.truncate(total + kTagLength);
    return out;
}

QByteArray aesGcmOpen(const SecretBuffer &key, QByteArrayView iv, QByteArrayView aad, QByteArrayView sealed) {
    if (key.size() != 32)
        throw SecretFormatError("Invalid AES-256 key length");
    if (iv.size() != kNonceLength)
        throw SecretFormatError("Invalid AES-GCM nonce length");
    if (sealed.size() < kTagLength)
        throw SecretFormatError("Invalid secret-message size");
    // The last 16 bytes are the tag; the size check above keeps this from going negative.
    const qsizetype cipherLength = sealed.size() - kTagLength;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(cipherLength, Qt::Uninitialized);
    auto *cursor = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    int total = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), bytes(iv), nullptr) != 1 ||
        (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes(aad), int(aad.size())) != 1))
        fail("AES-GCM failed");
    if (cipherLength > 0) {
        // The output is not authenticated yet. It must not leave this function before
        // EVP_DecryptFinal_ex has accepted the tag.
        if (EVP_DecryptUpdate(ctx.get(), cursor, &written, bytes(sealed), int(cipherLength)) != 1)
            fail("AES-GCM failed");
        total += written;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                          const_cast<char *>(sealed.data() + cipherLength), kTagLength),
        OSSL_PARAM_construct_end(),
    };
    // The expected tag has to be set before Final, which compares it with the one computed from
    // the data.
    if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1)
        fail("AES-GCM failed");
    if (EVP_DecryptFinal_ex(ctx.get(), cursor + total, &written) != 1) {
        // With a wrong tag the decrypted bytes cannot be relied on, so they are wiped before the
        // exception leaves.
        secureZero(out.data(), static_cast<std::size_t>(out.size()));
        fail("AES-GCM authentication failed");
    }
    total += written;
    out.truncate(total);
    return out;
}

QByteArray sha256(QByteArrayView data) {
    // Sized for the largest digest OpenSSL supports; length comes back as 32 here, and only that
    // many bytes are returned.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), static_cast<std::size_t>(data.size()), digest, &length, sha256md(), nullptr) != 1)
        fail("SHA-256 failed");
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

// The temporary key lives until the end of the full expression, so the borrowed pointer stays
// valid while rawPoint reads it.
QByteArray publicPointOf(const QString &privatePkcs8) { return rawPoint(importPrivate(privatePkcs8).get()); }

// With fixed input the result is fully determined, which is what known-answer tests need. Other
// callers must never pass the same nonce twice for the same ids.
QJsonObject sealWithNonce(const SecretBuffer &root, const QString &chatId, const QString &senderId,
                          const QString &clientId, const QString &text, QByteArrayView nonce) {
    if (nonce.size() != kNonceLength)
        throw SecretFormatError("Invalid AES-GCM nonce length");
    const SecretBuffer key = messageKey(root, chatId, senderId, clientId);
    QByteArray plain = text.toUtf8();
    const QByteArray cipher = aesGcmSeal(key, nonce, aad(chatId, senderId, clientId), plain);
    // Only the UTF-8 copy made here is wiped; the caller's QString is left as it is.
    secureZero(plain.data(), static_cast<std::size_t>(plain.size()));
    // The nonce travels in the clear, as the receiver needs it to decrypt. The body has no "v"
    // member, although openNativeSecret requires one in the meta it is given.
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("secret")},
                       {QStringLiteral("clientId"), clientId},
                       {QStringLiteral("iv"), secretEncode(nonce)},
                       {QStringLiteral("cipher"), secretEncode(cipher)}};
}

} // namespace secret_detail

} // namespace pevra
