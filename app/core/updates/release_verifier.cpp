/*
 * Decides whether a downloaded manifest offers a newer release and whether an installer file
 * matches it. A JSON envelope carries a Base64 payload and its signature; once the signature over
 * the payload bytes has held, the payload is parsed and its fields pass range, date, version and
 * address checks into a NativeRelease. verifyUpdateFile later compares the size and SHA-256 of
 * that release with the file on disk. Manifest failures travel as UpdateError from refuse() or as
 * the internal Corrupt, which verifyReleaseEnvelope turns into one text.
 */
#include "core/updates/release_verifier.h"

#include "core/updates/update_texts.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QVariant>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace pevra {

namespace {

using namespace update_text;

// Base64 turns 40000 bytes into 53336 characters, so this cap leaves a little room; 55000
// characters could hold 41250 bytes, which is why the decoded size has its own limit.
constexpr qint64 kMaxPayloadChars = 55000;
constexpr qint64 kMaxPayloadBytes = 40000;
constexpr qint64 kMaxSignatureChars = 128;
constexpr qint64 kSignatureBytes = 64;
constexpr qint64 kMaxRevision = 9007199254740991LL; // 2^53 - 1
// Stays below the largest 32-bit int, 2147483647, so an accepted build can be narrowed to int
// without overflow.
constexpr qint64 kMaxBuild = 2100000000LL;
constexpr qint64 kMaxInstallerBytes = 536870912LL;  // 512 MiB
constexpr qint64 kMaxDateChars = 40;
constexpr qint64 kMaxVersionChars = 24;
constexpr qint64 kMaxShaChars = 64;
constexpr qint64 kMaxUrlChars = 2048;
constexpr qint64 kMaxNotesChars = 6000;
constexpr qint64 kFutureSkewSecs = 86400;
constexpr qint64 kMaxLifetimeSecs = 31622400; // 366 days
constexpr qint64 kDigestSlice = 1 << 20;
constexpr int kSlicesPerTurn = 8;

// Damage below the level of the manifest's rules (bad UTF-8, JSON syntax, Base64, dates,
// addresses, key import); reported with one text.
struct Corrupt {};

[[noreturn]] void refuse(const char *text) { throw UpdateError(QString::fromUtf8(text)); }

QJsonObject jsonObject(const QByteArray &bytes) {
    // Qt's JSON reader takes any byte after a backslash, so the text is checked on its own.
    // Stateless, so a sequence cut off at the end counts as an error too.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() gives back a lazy object; the conversion to QString is what runs the decoder, so
    // hasError() means something only after this line.
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) throw Corrupt{};
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The reader refuses a top-level scalar as bad syntax; valid JSON that is not an object
        // is a malformed description, not a damaged one.
        QJsonParseError wrappedError{};
        // In brackets, a lone 5 becomes [5] and counts as malformed, while 1,2 becomes a
        // two-element array and empty input an empty one, so both of those stay corrupt.
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + bytes + ']', &wrappedError);
        if (wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1) refuse(kMalformed);
        throw Corrupt{};
    }
    if (!doc.isObject()) refuse(kMalformed);
    return doc.object();
}

// Standard alphabet with padding, canonical form only.
QByteArray strictBase64(const QString &text) {
    QByteArray ascii;
    ascii.reserve(text.size());
    for (const QChar c : text) {
        // Without this test the cast to char would fold other characters into the alphabet: U+0141
        // would turn into 0x41, the letter A.
        if (c.unicode() > 0x7f) throw Corrupt{};
        ascii.append(char(c.unicode()));
    }
    if (ascii.size() % 4 != 0) throw Corrupt{};
    auto result = QByteArray::fromBase64Encoding(
        ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) throw Corrupt{};
    // Encoding again must give the same text, so a byte string has a single accepted spelling:
    // QQ== stands for the byte 0x41, while QR== differs only in unused bits and is refused.
    if (result.decoded.toBase64(QByteArray::Base64Encoding) != ascii) throw Corrupt{};
    return result.decoded;
}

// An integral JSON number, or none.
std::optional<qint64> integral(const QJsonValue &value) {
    if (!value.isDouble()) return std::nullopt;
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong) return variant.toLongLong();
    const double d = value.toDouble();
    // Rejects fractions and keeps the cast inside the range where doubles hold whole numbers
    // exactly; casting a double outside qint64 is undefined. 5.0 gives 5, 5.5 gives none.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> integralIn(const QJsonValue &value, qint64 low, qint64 high) {
    const auto n = integral(value);
    if (!n || *n < low || *n > high) return std::nullopt;
    return n;
}

QString boundedText(const QJsonValue &value, qint64 maxChars) {
    if (!value.isString()) refuse(kMalformed);
    QString text = value.toString();
    if (text.size() > maxChars) refuse(kMalformed);
    return text;
}

// An ISO-8601 date with a time; no zone designator means local time.
QDateTime isoDateTime(const QString &text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt ][0-9]{2}:[0-9]{2}(:[0-9]{2}([.,][0-9]+)?)?([Zz]|[+-][0-9]{2}(:?[0-9]{2})?)?$)"));
    // The pattern demands a time of day, which Qt's ISO parser alone would not; the parser then
    // catches impossible dates the pattern lets through, such as February 30.
    if (!form.match(text).hasMatch()) throw Corrupt{};
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) throw Corrupt{};
    return parsed.toUTC();
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> importKey(const QByteArray &der) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, der.size()));
    // d2i_PUBKEY moves p past what it consumed; p short of the end means trailing bytes after the
    // key, which are refused.
    if (!key || p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        throw Corrupt{};
    if (!EVP_PKEY_is_a(key.get(), "EC")) throw Corrupt{};
    char group[64] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
        qstrcmp(group, "prime256v1") != 0)
        throw Corrupt{};
    return key;
}

// True when rs (r then s, 32 bytes each, big-endian) signs payload under the key.
bool signatureValid(const QByteArray &keyDer, const QByteArray &rs, const QByteArray &payload) {
    const auto key = importKey(keyDer);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!sig) throw Corrupt{};
    const auto *raw = reinterpret_cast<const unsigned char *>(rs.constData());
    // Both reads rely on rs being exactly 64 bytes, which verifiedRelease checks before the call.
    BIGNUM *r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM *s = BN_bin2bn(raw + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so the failure branch frees
    // them; BN_free accepts null.
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw Corrupt{};
    }
    unsigned char *der = nullptr;
    // OpenSSL verifies DER signatures, not the raw pair, so r and s are re-encoded; with der null
    // the call allocates the buffer that derOwner then frees.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) throw Corrupt{};
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> derOwner(
        der, [](unsigned char *d) { OPENSSL_free(d); });

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw Corrupt{};
    const int verdict = EVP_DigestVerify(
        ctx.get(), der, size_t(derLength),
        reinterpret_cast<const unsigned char *>(payload.constData()), size_t(payload.size()));
    // A negative result is an error in the check itself and ends as the corrupt text; 0 is a plain
    // mismatch, returned as false for the signature text.
    if (verdict < 0) throw Corrupt{};
    return verdict == 1;
}

int defaultPort(const QString &scheme) {
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("http")) return 80;
    return -1;
}

// An omitted port equals the scheme's default, so an https address without a port matches one with
// :443. Two addresses without a host do not match.
bool sameOrigin(const QUrl &a, const QUrl &b) {
    return a.scheme() == b.scheme() && !a.host().isEmpty() &&
           a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) &&
           a.port(defaultPort(a.scheme())) == b.port(defaultPort(b.scheme()));
}

bool hasUserInfo(const QUrl &url) {
    return !url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'));
}

// Returns none in two cases, no artifact for this platform and a build that is not newer; other
// departures throw. The order matters: text lengths are bounded before decoding, and nothing
// inside the payload is read before the signature holds.
std::optional<NativeRelease> verifiedRelease(const QByteArray &bytes, qint64 storedRevision,
                                             const QDateTime &now, const ReleaseRules &rules) {
    if (bytes.size() > kMaxManifestBytes) refuse(kTooLarge);

    const QJsonObject envelope = jsonObject(bytes);
    if (envelope.value(QLatin1String("algorithm")) != QLatin1String("ECDSA-P256-SHA256") ||
        envelope.value(QLatin1String("keyId")) != QLatin1String("pevra-native-update-2026-01") ||
        rules.publicKey.isEmpty())
        refuse(kUnknownKey);

    const QJsonValue payloadValue = envelope.value(QLatin1String("payload"));
    if (!payloadValue.isString() || payloadValue.toString().size() > kMaxPayloadChars)
        refuse(kMalformed);
    const QByteArray payload = strictBase64(payloadValue.toString());

    const QJsonValue signatureValue = envelope.value(QLatin1String("signature"));
    if (!signatureValue.isString() || signatureValue.toString().size() > kMaxSignatureChars)
        refuse(kMalformed);
    const QByteArray signature = strictBase64(signatureValue.toString());

    if (signature.size() != kSignatureBytes || payload.size() > kMaxPayloadBytes)
        refuse(kBadSignatureForm);
    if (!signatureValid(strictBase64(rules.publicKey), signature, payload)) refuse(kSignatureInvalid);

    const QJsonObject manifest = jsonObject(payload);
    const QJsonValue schema = manifest.value(QLatin1String("schema"));
    if (!schema.isDouble() || schema.toDouble() != 1.0 ||
        manifest.value(QLatin1String("product")) != QLatin1String("pevra-native") ||
        manifest.value(QLatin1String("channel")) != QLatin1String("stable"))
        refuse(kOtherProduct);

    const auto revision = integralIn(manifest.value(QLatin1String("revision")), 1, kMaxRevision);
    if (!revision) refuse(kMalformed);
    // An equal revision passes, so the same manifest can be checked again: with 7 stored, 6 is
    // refused while 7 and 8 go on.
    if (*revision < storedRevision) refuse(kOutdated);

    const QDateTime nowUtc = now.toUTC();
    const QDateTime publishedAt =
        isoDateTime(boundedText(manifest.value(QLatin1String("publishedAt")), kMaxDateChars));
    const QDateTime expiresAt =
        isoDateTime(boundedText(manifest.value(QLatin1String("expiresAt")), kMaxDateChars));
    // The manifest may be dated at most one day ahead of the clock, must end strictly after now
    // and may last 366 days at most. This precedes the platform lookup, so an expired manifest
    // throws even where it offers nothing.
    if (publishedAt > nowUtc.addSecs(kFutureSkewSecs) || expiresAt <= nowUtc ||
        expiresAt > publishedAt.addSecs(kMaxLifetimeSecs))
        refuse(kExpired);

    const QJsonValue artifacts = manifest.value(QLatin1String("artifacts"));
    if (!artifacts.isObject()) refuse(kMalformed);
    const QJsonObject byPlatform = artifacts.toObject();
    if (!byPlatform.contains(QLatin1String(kReleasePlatform))) return std::nullopt;
    const QJsonValue artifactValue = byPlatform.value(QLatin1String(kReleasePlatform));
    if (!artifactValue.isObject()) refuse(kMalformed);
    const QJsonObject artifact = artifactValue.toObject();

    const QString version = boundedText(artifact.value(QLatin1String("version")), kMaxVersionChars);
    const auto build = integralIn(artifact.value(QLatin1String("build")), 1, kMaxBuild);
    if (!build) refuse(kMalformed);
    // Compared before the build test, so a badly formed version is refused even when the build is
    // not newer.
    const int order = compareReleaseVersions(version, rules.currentVersion);
    // The build decides what is newer, and the version must not fall. From 1.4.0 build 40, 1.4.0
    // build 41 is offered, 1.3.9 build 41 is a downgrade, and 1.3.9 build 40 yields none.
    if (*build <= rules.currentBuild) return std::nullopt;
    if (order < 0) refuse(kDowngrade);

    const auto size = integralIn(artifact.value(QLatin1String("bytes")), 1, kMaxInstallerBytes);
    if (!size) refuse(kMalformed);

    const QString sha256 = boundedText(artifact.value(QLatin1String("sha256")), kMaxShaChars);
    // Lower case only, because verifyUpdateFile compares this text with hexDigest's output
    // character by character.
    static const QRegularExpression shaForm(QStringLiteral("^[a-f0-9]{64}$"));
    if (!shaForm.match(sha256).hasMatch()) refuse(kBadChecksum);

    const QString urlText = boundedText(artifact.value(QLatin1String("url")), kMaxUrlChars);
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid()) throw Corrupt{};
    static const QRegularExpression pathForm(QStringLiteral(
        R"(^/releases/native/[0-9]+\.[0-9]+\.[0-9]+-[0-9]+/PEVRA-[a-zA-Z0-9.\-]+\.(apk|exe)$)"));
    const QString path = url.path(QUrl::FullyEncoded);
    if (url.scheme() != QLatin1String("https") || !sameOrigin(url, rules.feed) || hasUserInfo(url) ||
        url.hasQuery() || url.hasFragment() || !pathForm.match(path).hasMatch())
        refuse(kBadAddress);
    if (!path.endsWith(QLatin1String(".exe"))) refuse(kNotWindowsInstaller);

    const QJsonValue notesValue = artifact.value(QLatin1String("notes"));
    QString notes;
    if (!notesValue.isUndefined() && !notesValue.isNull()) notes = boundedText(notesValue, kMaxNotesChars);

    NativeRelease release;
    release.version = version;
    release.sha256 = sha256;
    release.notes = notes;
    release.build = int(*build);
    release.bytes = *size;
    release.revision = *revision;
    release.url = url;
    release.expiresAt = expiresAt;
    return release;
}

} // namespace

std::optional<NativeRelease> verifyReleaseEnvelope(const QByteArray &bytes, qint64 storedRevision,
                                                   const QDateTime &now, const ReleaseRules &rules) {
    try {
        auto release = verifiedRelease(bytes, storedRevision, now, rules);
        // OpenSSL's error queue belongs to the thread and outlives the call; each way out empties
        // it so that later OpenSSL calls do not report old entries.
        ERR_clear_error();
        return release;
    } catch (const UpdateError &) {
        ERR_clear_error();
        throw;
    } catch (...) {
        // Corrupt and anything unexpected, such as std::bad_alloc, become an UpdateError, so
        // callers meet one exception type.
        ERR_clear_error();
        refuse(kCorrupt);
    }
}

// Compares part by part as numbers, so 1.9.0 is below 1.10.0 although it sorts above it as text.
// Both arguments must fit the form; parts run from 0 to 99999 without leading zeros, so toInt()
// cannot fail.
int compareReleaseVersions(const QString &version, const QString &current) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})$)"));
    const auto given = form.match(version);
    const auto mine = form.match(current);
    if (!given.hasMatch() || !mine.hasMatch()) refuse(kBadVersion);
    for (int part = 1; part <= 3; ++part) {
        const int a = given.captured(part).toInt();
        const int b = mine.captured(part).toInt();
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

QString hexDigest(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

// The parameters are taken by value because the coroutine may outlive the caller's objects while
// suspended. UpdateError means wrong content and UpdateFileError a file that cannot be read;
// download() deletes an existing file only for the first.
QCoro::Task<void> verifyUpdateFile(QString file, NativeRelease release) {
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || info.size() != release.bytes) refuse(kIncomplete);

    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw UpdateFileError(QStringLiteral("cannot open %1: %2").arg(file, input.errorString()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw UpdateFileError(QStringLiteral("cannot start a digest"));

    // A large installer is hashed in slices so the user-interface thread keeps breathing.
    QByteArray slice(kDigestSlice, Qt::Uninitialized);
    for (int sliceCount = 1;; ++sliceCount) {
        // Reads until the file ends rather than counting to release.bytes, so bytes added after
        // the length test also change the digest.
        const qint64 n = input.read(slice.data(), slice.size());
        if (n < 0)
            throw UpdateFileError(QStringLiteral("cannot read %1: %2").arg(file, input.errorString()));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), slice.constData(), size_t(n)) != 1)
            throw UpdateFileError(QStringLiteral("digest failed"));
        if (sliceCount % kSlicesPerTurn == 0) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1)
        throw UpdateFileError(QStringLiteral("digest failed"));
    const QString actual = hexDigest(QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)));
    if (actual != release.sha256) refuse(kChecksumMismatch);
}

} // namespace pevra
