/*
 * Checks the three steps that stand between a downloaded update and its installation: verifying
 * the signed envelope, ordering versions, and comparing the installer file with the signed size
 * and digest. Envelope cases live in a table whose rows build their bytes on demand, and one
 * parameterised test runs each row and compares the result or the UpdateError text with the
 * expected outcome. The small builders differ in when they change the data: before signing, to
 * reach the rules on content, or after it, to reach the rules on the envelope and signature. File
 * tests write a body of several MiB to a temporary folder.
 */
#include "core/updates/release_verifier.h"

#include "release_fixture.h"
#include "test_support.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

namespace pevra {
namespace {

using namespace pevra::test;

const QString kOrigin = QStringLiteral("https://updates.pevra.test");
// Only the size (34 bytes) and the digest of this text enter the manifest; the envelope check is
// given no file.
const QByteArray kInstaller = QByteArrayLiteral("MZ installer body for the verifier");

// The texts the user sees, as published.
const char *const tooLarge = "Описание обновления слишком большое";
// Expected when the JSON parses but a value has the wrong type or range, or is too long: "[1,2]"
// as the envelope, revision 0, or notes of 6001 characters. Input that cannot be parsed or decoded
// at all gives the corrupt text instead.
const char *const malformed = "Некорректное описание обновления";
// Also the outcome when the rules hold no public key, even though the envelope itself is valid.
const char *const unknownKey = "Обновление подписано неизвестным ключом";
// Covers both decoded lengths: a signature that is not 64 bytes, and a payload above 40000 bytes.
const char *const badSignatureForm = "Некорректная подпись обновления";
const char *const signatureInvalid = "Подпись обновления не прошла проверку. Файл не будет установлен.";
const char *const otherProduct = "Описание предназначено для другого приложения";
const char *const outdated = "Сервер вернул устаревшее описание обновления";
// One text for the whole time window: published too far ahead, already expired, or valid for too
// long. A revision below the stored one gives the outdated text instead.
const char *const expired = "Срок проверки обновления истёк. Проверьте дату устройства или повторите позже.";
const char *const badVersion = "Неподдерживаемый номер версии";
const char *const downgrade = "Обновление пытается понизить версию приложения";
// Concerns only the form of the digest in the manifest. A file whose digest differs gets another
// text, see VerifyUpdateFile.
const char *const badChecksum = "Некорректная контрольная сумма";
const char *const badAddress = "Недопустимый адрес загрузки";
// Expected for an .apk under the release path, while an .msi in the same folder gives the bad
// address text.
const char *const notWindows = "Неверный установщик Windows";
const char *const corrupt = "Описание обновления повреждено или не прошло проверку";

// Outcomes other than a refusal text.
const char *const accepted = "<release>";
// Stands for a valid envelope that offers no update, such as build 8 when build 8 is installed, or
// a manifest without a windows-x64 artifact. The verifier then returns an empty optional and
// throws nothing.
const char *const nothing = "<none>";

QDateTime now() { return verifierNow(); }
// Gives 20 characters for a UTC time in seconds, such as 2026-06-01T12:00:00Z. The row for dates
// over 40 characters relies on this: 20 plus 21 spaces is 41.
QString iso(const QDateTime &t) { return t.toUTC().toString(Qt::ISODate); }

// Builds a new object on each call, so a change made for one case cannot reach another.
QJsonObject base() { return validManifest(kOrigin, now(), kInstaller); }

// Applies the change before signing. The signature therefore holds, and the verifier gets past it
// to the rule on the changed field.
QByteArray inner(const std::function<void(QJsonObject &)> &change) {
    QJsonObject m = base();
    change(m);
    return signedManifest(m);
}

QByteArray field(const QString &key, const QJsonValue &value) {
    return inner([&](QJsonObject &m) { m.insert(key, value); });
}

// Sets one key of the windows-x64 artifact, where field() sets a top-level key. The limits are hit
// by one: "1.2.3" plus 20 zeros is 25 characters against a limit of 24, and 536870913 bytes is 512
// MiB plus one.
QByteArray art(const QString &key, const QJsonValue &value) {
    return inner([&](QJsonObject &m) { setArtifact(m, key, value); });
}

// Takes the address as text, so forms such as an empty query or an empty user name reach the
// verifier exactly as written. An explicit :443 still counts as the feed's origin, because it is
// the default port of https; :8443 does not.
QByteArray url(const QString &address) { return art(QStringLiteral("url"), address); }

// Applies the change after signing, so the signature still belongs to the unchanged payload. This
// suits rules that come before the signature check, and replacements of the signature itself.
QByteArray outer(const std::function<void(QJsonObject &)> &change) {
    QJsonObject e = envelopeOf(base());
    change(e);
    return compact(e);
}

// Signs any bytes, JSON or not, which shows what the verifier does with a bad payload once the
// signature holds. It also allows text replacements in compact(base()), for forms that QJsonObject
// would not write, such as a raw byte after a backslash.
QByteArray signedPayload(const QByteArray &payload) { return signRelease(releaseKey(), payload); }

// A valid envelope padded with an ignored key to exactly `size` bytes.
QByteArray envelopeOfSize(qsizetype size) {
    QJsonObject e = envelopeOf(base());
    // The empty value goes in first, so that the key, quotes and comma are already counted when
    // the fill is computed. Each x then adds exactly one byte: if the envelope measured 1000 bytes
    // at this point, 65536 would need 64536 of them. The requested size must not be below the
    // measured one.
    e.insert(QStringLiteral("padding"), QString());
    const qsizetype fill = size - compact(e).size();
    e.insert(QStringLiteral("padding"), QString(fill, QLatin1Char('x')));
    return compact(e);
}

// A valid inner manifest padded to exactly `size` bytes, signed.
QByteArray payloadOfSize(qsizetype size) {
    QJsonObject m = base();
    m.insert(QStringLiteral("padding"), QString());
    // Sizes are measured on the compact form because those are the bytes that get signed. Payloads
    // of 40000 and 40001 bytes both take 53336 base64 characters (13334 groups of four), below the
    // 55000 limit, so only the decoded length tells the two rows apart.
    const qsizetype fill = size - compact(m).size();
    m.insert(QStringLiteral("padding"), QString(fill, QLatin1Char('x')));
    return signedPayload(compact(m));
}

QByteArray flippedPayloadByte() {
    QJsonObject e = envelopeOf(base());
    QByteArray payload = QByteArray::fromBase64(e.value(QStringLiteral("payload")).toString().toLatin1());
    // Flips one bit in the decoded bytes and encodes them again. The base64 and the length stay
    // valid, so the signature check is the rule that refuses it.
    payload[payload.size() / 2] = char(payload[payload.size() / 2] ^ 0x01);
    e.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toBase64()));
    return compact(e);
}

// Sets both ends of the window together, since a case often needs them to fit each other. Zones
// count: with now at 12:00 UTC on 1 June, 2026-06-02T14:30:00+03:00 is 11:30 UTC, 23.5 hours ahead
// and accepted, while the same clock time at -03:00 is 17:30 UTC, 29.5 hours ahead and refused.
// The lifetime runs from publishedAt, so 366 days pass and 367 do not.
QByteArray dates(const QJsonValue &publishedAt, const QJsonValue &expiresAt) {
    return inner([&](QJsonObject &m) {
        m.insert(QStringLiteral("publishedAt"), publishedAt);
        m.insert(QStringLiteral("expiresAt"), expiresAt);
    });
}

// Changes version and build but leaves the address in its 0.4.2-9 folder. Version 0.4.1 with build
// 9 is still accepted, so the rows do not depend on the address naming the same version.
QByteArray release(const QString &version, int build) {
    return inner([&](QJsonObject &m) {
        setArtifact(m, QStringLiteral("version"), version);
        setArtifact(m, QStringLiteral("build"), build);
    });
}

// The public half of a key on another curve, in the form of the build setting.
QString p384PublicKey() {
    EVP_PKEY *key = EVP_EC_gen("P-384");
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer and returns its length. The QByteArray copies
    // the bytes, so the buffer can be released after the encoding; it belongs to the caller and
    // needs OPENSSL_free.
    const int length = i2d_PUBKEY(key, &der);
    const QString base64 = QString::fromLatin1(QByteArray(reinterpret_cast<char *>(der), length).toBase64());
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return base64;
}

// One row of the table. The manifest is a function because kCases is filled before main() runs;
// this way keys are generated and envelopes signed only when the test body runs. The stored
// revision is the lowest one still accepted: with 5 stored, revision 5 passes and 4 is outdated.
// An empty rules function leaves rulesFor() as it is.
struct Case {
    const char *name;
    std::function<QByteArray()> manifest;
    const char *outcome;
    qint64 storedRevision = 0;
    std::function<void(ReleaseRules &)> rules = {};
};

class VerifyEnvelope : public testing::TestWithParam<Case> {};

TEST_P(VerifyEnvelope, GivesTheFirstFailingRuleOrTheRelease) {
    const Case &c = GetParam();
    ReleaseRules rules = rulesFor(kOrigin);
    // Calling an empty std::function would throw, and most rows leave it empty.
    if (c.rules) c.rules(rules);
    // Built outside the try block, so an error while making the input is not mistaken for the
    // verifier's verdict.
    const QByteArray bytes = c.manifest();
    try {
        const auto result = verifyReleaseEnvelope(bytes, c.storedRevision, now(), rules);
        // Compares pointers, not text. That works because the rows use the constants accepted and
        // nothing themselves; a row that spelled out "<release>" as its own literal could miss
        // this branch.
        if (c.outcome == accepted) {
            EXPECT_TRUE(result.has_value());
        } else if (c.outcome == nothing) {
            EXPECT_FALSE(result.has_value());
        } else {
            // Reached when a row expects a refusal but the verifier returned normally, with or
            // without a release.
            ADD_FAILURE() << "accepted; expected: " << c.outcome;
        }
    } catch (const UpdateError &e) {
        // Compares as strings, so a mismatch prints both texts. A row that expected a release or
        // none also fails here, because no message equals its marker.
        EXPECT_EQ(e.message().toStdString(), std::string(c.outcome));
    }
}

// The groups follow the order in which the verifier applies its rules, so a new row belongs with
// the rule it reaches. A name with WinsOver marks a row that meets two rules and expects the
// outcome of the earlier one. Some other rows depend on the order too: 55001 characters are no
// whole number of base64 groups, yet the text is malformed, not corrupt, because the length is
// checked before decoding. The 132-character signature is whole base64 and breaks only the 128
// limit.
const Case kCases[] = {
    // size, before anything is parsed
    {"exactly64KiB", [] { return envelopeOfSize(65536); }, accepted},
    {"oneByteOver64KiB", [] { return envelopeOfSize(65537); }, tooLarge},
    {"oversizedGarbage", [] { return QByteArray(65537, '\xff'); }, tooLarge},
    // the envelope's JSON
    {"notUtf8", [] { return QByteArray("{\"algorithm\":\"\xc3\x28\"}"); }, corrupt},
    // Qt's JSON reader takes a raw byte after a backslash; the UTF-8 check must not.
    {"rawByteAfterBackslash", [] { return QByteArray("{\"a\":\"\\\xdc\"}"); }, corrupt},
    {"sequenceSplitByBackslashes", [] { return QByteArray("{\"a\":\"\\\xe2\\\x82\"}"); }, corrupt},
    {"cutSequenceAtTheEnd", [] { return signedManifest(base()) + "\xe2\x82"; }, corrupt},
    {"brokenJson", [] { return QByteArray("{\"algorithm\":"); }, corrupt},
    {"jsonArray", [] { return QByteArray("[1,2]"); }, malformed},
    {"jsonNumber", [] { return QByteArray("5"); }, malformed},
    {"jsonNull", [] { return QByteArray(" null "); }, malformed},
    {"jsonString", [] { return QByteArray("\"x\""); }, malformed},
    {"twoScalars", [] { return QByteArray("1,2"); }, corrupt},
    {"scalarThenBracket", [] { return QByteArray("1]"); }, corrupt},
    {"brokenScalar", [] { return QByteArray("nul"); }, corrupt},
    {"empty", [] { return QByteArray(); }, corrupt},
    // algorithm and key id
    {"otherAlgorithm", [] { return outer([](QJsonObject &e) { e.insert("algorithm", "ECDSA-P384-SHA384"); }); }, unknownKey},
    {"otherKeyId", [] { return outer([](QJsonObject &e) { e.insert("keyId", "pevra-native-update-2025-01"); }); }, unknownKey},
    {"keyIdMissingWinsOverBadPayload",
     [] { return outer([](QJsonObject &e) { e.remove("keyId"); e.insert("payload", 7); }); }, unknownKey},
    {"noKeyConfigured", [] { return signedManifest(base()); }, unknownKey, 0,
     [](ReleaseRules &r) { r.publicKey.clear(); }},
    // payload
    {"payloadNotText", [] { return outer([](QJsonObject &e) { e.insert("payload", 7); }); }, malformed},
    {"payloadOver55000Chars", [] { return outer([](QJsonObject &e) { e.insert("payload", QString(55001, 'A')); }); }, malformed},
    {"payloadBadBase64", [] { return outer([](QJsonObject &e) { e.insert("payload", "eyJ*"); }); }, corrupt},
    {"payloadUnpadded", [] { return outer([](QJsonObject &e) { e.insert("payload", "YWI"); }); }, corrupt},
    {"payloadUrlSafeAlphabet", [] { return outer([](QJsonObject &e) { e.insert("payload", "__8="); }); }, corrupt},
    {"payloadWithWhitespace", [] { return outer([](QJsonObject &e) { e.insert("payload", "YW Jj"); }); }, corrupt},
    // signature
    {"signatureMissing", [] { return outer([](QJsonObject &e) { e.remove("signature"); }); }, malformed},
    {"signatureOver128Chars", [] { return outer([](QJsonObject &e) { e.insert("signature", QString(132, 'A')); }); }, malformed},
    {"signatureBadBase64", [] { return outer([](QJsonObject &e) { e.insert("signature", "!!!!"); }); }, corrupt},
    // decoded lengths
    {"signature63Bytes",
     [] { return outer([](QJsonObject &e) { e.insert("signature", QString::fromLatin1(QByteArray(63, 1).toBase64())); }); },
     badSignatureForm},
    {"signature65Bytes",
     [] { return outer([](QJsonObject &e) { e.insert("signature", QString::fromLatin1(QByteArray(65, 1).toBase64())); }); },
     badSignatureForm},
    {"payloadOf40000Bytes", [] { return payloadOfSize(40000); }, accepted},
    {"payloadOf40001Bytes", [] { return payloadOfSize(40001); }, badSignatureForm},
    // the signature itself
    {"flippedPayloadByte", flippedPayloadByte, signatureInvalid},
    {"signedByAnotherKey", [] { return signedManifest(base(), strangerKey()); }, signatureInvalid},
    {"zeroSignature",
     [] { return outer([](QJsonObject &e) { e.insert("signature", QString::fromLatin1(QByteArray(64, 0).toBase64())); }); },
     signatureInvalid},
    {"configuredKeyNotAKey", [] { return signedManifest(base()); }, corrupt, 0,
     [](ReleaseRules &r) { r.publicKey = QStringLiteral("AAAA"); }},
    {"configuredKeyNotP256", [] { return signedManifest(base()); }, corrupt, 0,
     [](ReleaseRules &r) { r.publicKey = p384PublicKey(); }},
    // the payload's JSON, parsed only after the signature holds
    {"payloadJsonArray", [] { return signedPayload("[1]"); }, malformed},
    {"payloadJsonNumber", [] { return signedPayload("5"); }, malformed},
    {"payloadJsonNull", [] { return signedPayload("null"); }, malformed},
    {"payloadJsonString", [] { return signedPayload("\"x\""); }, malformed},
    {"payloadBrokenJson", [] { return signedPayload("{\"schema\":"); }, corrupt},
    {"payloadNotUtf8", [] { return signedPayload("{\"product\":\"\xff\"}"); }, corrupt},
    {"notesRawByteAfterBackslash",
     [] { return signedPayload(compact(base()).replace(QStringLiteral("\"Исправления\"").toUtf8(), "\"\\\xff\"")); },
     corrupt},
    {"payloadEndsInCutSequence", [] { return signedPayload(compact(base()) + "\xd0"); }, corrupt},
    // schema, product, channel
    {"schema2", [] { return field("schema", 2); }, otherProduct},
    {"schemaText", [] { return field("schema", "1"); }, otherProduct},
    {"otherProduct", [] { return field("product", "other-messenger"); }, otherProduct},
    {"betaChannel", [] { return field("channel", "beta"); }, otherProduct},
    {"otherProductWinsOverBadRevision",
     [] { return inner([](QJsonObject &m) { m.insert("product", "x"); m.insert("revision", 0); }); }, otherProduct},
    // revision
    {"revisionEqualToStored", [] { return field("revision", 5); }, accepted, 5},
    {"revisionBelowStored", [] { return field("revision", 4); }, outdated, 5},
    {"revisionZero", [] { return field("revision", 0); }, malformed},
    {"revisionNegative", [] { return field("revision", -3); }, malformed},
    {"revisionFractional", [] { return field("revision", 5.5); }, malformed},
    {"revisionText", [] { return field("revision", "5"); }, malformed},
    {"revisionMaximum", [] { return field("revision", 9007199254740991LL); }, accepted},
    {"revisionAbove2Pow53", [] { return signedPayload(compact(base()).replace("\"revision\":5", "\"revision\":9007199254740992")); }, malformed},
    {"outdatedWinsOverExpiredDates", [] { return inner([](QJsonObject &m) { m.insert("revision", 1); m.insert("expiresAt", iso(now())); }); }, outdated, 5},
    // date forms
    {"publishedAtMissing", [] { return inner([](QJsonObject &m) { m.remove("publishedAt"); }); }, malformed},
    {"expiresAtNumber", [] { return field("expiresAt", 1780000000); }, malformed},
    {"publishedAtOver40Chars", [] { return field("publishedAt", iso(now()) + QString(21, ' ')); }, malformed},
    {"publishedAtUnparsable", [] { return field("publishedAt", "вчера"); }, corrupt},
    {"publishedAtWithoutTime", [] { return field("publishedAt", "2026-06-01"); }, corrupt},
    {"expiresAtInvalidMonth", [] { return field("expiresAt", "2026-13-01T00:00:00Z"); }, corrupt},
    // time window
    {"published23HoursAhead", [] { return dates(iso(now().addSecs(23 * 3600)), iso(now().addDays(30))); }, accepted},
    {"published25HoursAhead", [] { return dates(iso(now().addSecs(25 * 3600)), iso(now().addDays(30))); }, expired},
    {"publishedAheadWithinSkewByZone", [] { return dates("2026-06-02T14:30:00+03:00", iso(now().addDays(30))); }, accepted},
    {"publishedAheadBeyondSkewByZone", [] { return dates("2026-06-02T14:30:00-03:00", iso(now().addDays(30))); }, expired},
    {"expiresNow", [] { return dates(iso(now().addSecs(-3600)), iso(now())); }, expired},
    {"expiredYesterday", [] { return dates(iso(now().addDays(-2)), iso(now().addDays(-1))); }, expired},
    {"lifetime366Days", [] { return dates(iso(now().addSecs(-3600)), iso(now().addSecs(-3600).addDays(366))); }, accepted},
    {"lifetime367Days", [] { return dates(iso(now().addSecs(-3600)), iso(now().addSecs(-3600).addDays(367))); }, expired},
    // artifacts
    {"artifactsList", [] { return field("artifacts", QJsonArray{}); }, malformed},
    {"noWindowsArtifact", [] { return field("artifacts", QJsonObject{{"macos-arm64", QJsonObject{}}}); }, nothing},
    {"windowsArtifactNotObject", [] { return field("artifacts", QJsonObject{{"windows-x64", "x"}}); }, malformed},
    // version text and build
    {"versionNumber", [] { return art("version", 42); }, malformed},
    {"versionOver24Chars", [] { return art("version", "1.2.3" + QString(20, '0')); }, malformed},
    {"buildZero", [] { return art("build", 0); }, malformed},
    {"buildFractional", [] { return art("build", 9.5); }, malformed},
    {"buildAboveLimit", [] { return art("build", 2100000001LL); }, malformed},
    {"buildAtLimit", [] { return art("build", 2100000000LL); }, accepted},
    // version order and build
    {"versionLeadingZero", [] { return release("0.04.1", 9); }, badVersion},
    {"versionSixDigits", [] { return release("100000.0.0", 9); }, badVersion},
    {"versionTwoParts", [] { return release("0.5", 9); }, badVersion},
    {"versionArabicIndicDigits", [] { return release(QString::fromUtf8("٠.٤.٢"), 9); }, badVersion},
    {"badVersionWinsOverOldBuild", [] { return release("0.04.1", 8); }, badVersion},
    {"currentBuildNewerVersion", [] { return release("0.4.2", 8); }, nothing},
    {"olderBuild", [] { return release("0.5.0", 3); }, nothing},
    {"newerBuildOlderVersion", [] { return release("0.4.0", 9); }, downgrade},
    {"newerBuildSameVersion", [] { return release("0.4.1", 9); }, accepted},
    {"downgradeWinsOverBadChecksum",
     [] { return inner([](QJsonObject &m) { setArtifact(m, "version", "0.3.9"); setArtifact(m, "sha256", "X"); }); }, downgrade},
    // bytes
    {"bytesZero", [] { return art("bytes", 0); }, malformed},
    {"bytesAbove512MiB", [] { return art("bytes", 536870913LL); }, malformed},
    {"bytesText", [] { return art("bytes", "15"); }, malformed},
    // sha256
    {"shaUpperCase", [] { return art("sha256", sha256Hex(kInstaller).toUpper()); }, badChecksum},
    {"sha63Digits", [] { return art("sha256", sha256Hex(kInstaller).left(63)); }, badChecksum},
    {"sha65Digits", [] { return art("sha256", sha256Hex(kInstaller) + "0"); }, malformed},
    {"shaMissing", [] { return inner([](QJsonObject &m) { removeArtifactKey(m, "sha256"); }); }, malformed},
    // the installer's address
    {"urlOtherHost", [] { return url("https://evil.test/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlOtherPort", [] { return url(kOrigin + ":8443/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlExplicitDefaultPort", [] { return url(kOrigin + ":443/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, accepted},
    {"urlPlainHttp", [] { return url("http://updates.pevra.test/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlUserInfo", [] { return url("https://me@updates.pevra.test/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlEmptyUserInfo", [] { return url("https://@updates.pevra.test/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlQuery", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe?x=1"); }, badAddress},
    {"urlEmptyQuery", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe?"); }, badAddress},
    {"urlFragment", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe#top"); }, badAddress},
    {"urlOutsideReleases", [] { return url(kOrigin + "/downloads/PEVRA-0.4.2-9-Windows-Setup.exe"); }, badAddress},
    {"urlDotSegments", [] { return url(kOrigin + "/releases/native/0.4.2-9/../../../PEVRA-x.exe"); }, badAddress},
    {"urlNoPevraPrefix", [] { return url(kOrigin + "/releases/native/0.4.2-9/setup.exe"); }, badAddress},
    {"urlMsi", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.msi"); }, badAddress},
    {"urlApk", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Android.apk"); }, notWindows},
    {"urlUnparsable", [] { return url("https://updates.pevra.test:99999999/releases/native/0.4.2-9/PEVRA-a.exe"); }, corrupt},
    {"urlNumber", [] { return art("url", 5); }, malformed},
    {"urlOver2048Chars", [] { return url(kOrigin + "/releases/native/0.4.2-9/PEVRA-" + QString(2048, 'a') + ".exe"); }, malformed},
    // notes
    {"notesNull", [] { return art("notes", QJsonValue::Null); }, accepted},
    {"notesAbsent", [] { return inner([](QJsonObject &m) { removeArtifactKey(m, "notes"); }); }, accepted},
    {"notesNumber", [] { return art("notes", 3); }, malformed},
    {"notes6000Chars", [] { return art("notes", QString(6000, QChar(0x044F))); }, accepted},
    {"notes6001Chars", [] { return art("notes", QString(6001, 'n')); }, malformed},
    // the plain valid manifest
    {"valid", [] { return signedManifest(base()); }, accepted},
};

// The row name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Rules, VerifyEnvelope, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(VerifyEnvelopeRelease, CarriesTheSignedValues) {
    QJsonObject m = base();
    m.insert(QStringLiteral("revision"), 77);
    // 15:00 at +03:00 is 12:00 UTC, which lets the checks below show that the release carries the
    // converted time.
    m.insert(QStringLiteral("expiresAt"), QStringLiteral("2026-07-01T15:00:00+03:00"));
    removeArtifactKey(m, QStringLiteral("notes"));
    // The stored revision 3 is below the signed 77, so the release must report the manifest's
    // revision, not the stored one.
    const auto release = verifyReleaseEnvelope(signedManifest(m), 3, now(), rulesFor(kOrigin));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, QStringLiteral("0.4.2"));
    EXPECT_EQ(release->platform, QStringLiteral("windows-x64"));
    EXPECT_EQ(release->sha256, sha256Hex(kInstaller));
    EXPECT_EQ(release->notes, QString());
    EXPECT_EQ(release->build, 9);
    EXPECT_EQ(release->bytes, kInstaller.size());
    EXPECT_EQ(release->revision, 77);
    EXPECT_EQ(release->url, QUrl(kOrigin + "/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe"));
    EXPECT_EQ(release->expiresAt, QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC));
    // Needed beside the comparison above, because QDateTime equality compares moments and would
    // also hold for a value kept at +03:00.
    EXPECT_EQ(release->expiresAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(release->fileName(), QStringLiteral("PEVRA-0.4.2-9-Windows-Setup.exe"));
}

TEST(CompareReleaseVersions, OrdersByMajorMinorPatch) {
    struct Row {
        const char *version;
        int order;
    } rows[] = {{"0.4.1", 0}, {"0.4.2", 1}, {"0.4.0", -1}, {"0.10.0", 1}, {"1.0.0", 1},
                {"0.3.99999", -1}, {"0.0.0", -1}, {"99999.99999.99999", 1}};
    // The result must be exactly -1, 0 or 1. Parts compare as numbers from the left: 0.10.0 is
    // above 0.4.1 because 10 > 4, and 0.3.99999 is below it because the minor part decides before
    // the patch is looked at.
    for (const auto &row : rows)
        EXPECT_EQ(compareReleaseVersions(QString::fromLatin1(row.version), QStringLiteral("0.4.1")), row.order)
            << row.version;
    // Each text breaks the form in its own way: a leading zero, six digits, too few or too many
    // parts, a prefix, a trailing space, a sign, or nothing at all. The comparison has to throw,
    // since any returned order would let a bad version pass as older or newer.
    for (const char *bad : {"0.04.1", "100000.0.0", "0.4", "0.4.1.0", "v0.4.1", "0.4.1 ", "-1.0.0", ""}) {
        try {
            (void)compareReleaseVersions(QString::fromLatin1(bad), QStringLiteral("0.4.1"));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const UpdateError &e) {
            EXPECT_EQ(e.message().toStdString(), std::string(badVersion)) << bad;
        }
    }
}

// GoogleTest makes a new fixture object for each test, so the body and the folder are not shared
// between tests.
class VerifyUpdateFile : public testing::Test {
protected:
    // Fills only the size and the digest, the two values these tests compare with the file; the
    // other fields keep their defaults.
    NativeRelease releaseFor(const QByteArray &body) {
        NativeRelease r;
        r.bytes = body.size();
        r.sha256 = sha256Hex(body);
        return r;
    }
    QString write(const QByteArray &content) {
        // Every call uses the same path and replaces the old content. The file is flushed and
        // closed when f goes out of scope, before the caller uses the returned path.
        const QString path = dir.file(QStringLiteral("installer.exe"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    // Over 8 MiB, so the streamed digest crosses slice boundaries and yields to the event loop.
    QByteArray body = [] {
        // 9437201 bytes. The number is odd, so reading in slices of any even size leaves a shorter
        // last slice.
        QByteArray b(9 * 1024 * 1024 + 17, '\0');
        // The low byte of i * 31 repeats every 256 bytes, and i >> 9 alters it from one 512-byte
        // block to the next: byte 0 is 0 and byte 512 is 1. The whole pattern repeats only after
        // 128 KiB.
        for (qsizetype i = 0; i < b.size(); ++i) b[i] = char((i * 31) ^ (i >> 9));
        return b;
    }();
    TempDir dir;
};

TEST_F(VerifyUpdateFile, AcceptsTheExactInstaller) {
    // Refusals leave await() as exceptions, so returning normally is the acceptance.
    EXPECT_NO_THROW(await(verifyUpdateFile(write(body), releaseFor(body))));
}

TEST_F(VerifyUpdateFile, RefusesShortChangedOrMissingFiles) {
    QByteArray shorter = body.left(body.size() - 1);
    QByteArray longer = body + 'x';
    QByteArray flipped = body;
    // Keeps the length and changes one bit near the end, so the size check passes and only a
    // digest over the whole file can notice it.
    flipped[flipped.size() - 5] = char(flipped[flipped.size() - 5] ^ 0x40);
    struct Row {
        const char *name;
        std::optional<QByteArray> content;
        const char *text;
    } rows[] = {
        {"oneByteShort", shorter, "Файл обновления скачан не полностью"},
        {"oneByteLonger", longer, "Файл обновления скачан не полностью"},
        {"missing", std::nullopt, "Файл обновления скачан не полностью"},
        {"oneByteFlipped", flipped, "Контрольная сумма не совпала. Установка отменена."},
    };
    for (const auto &row : rows) {
        // The rows share one path. Without this, the missing row would find the longer file of the
        // row before it and pass for the wrong reason, because both expect the same text.
        QFile::remove(dir.file(QStringLiteral("installer.exe")));
        // A row without content only gets the path, and no file exists there.
        const QString path = row.content ? write(*row.content) : dir.file(QStringLiteral("installer.exe"));
        try {
            await(verifyUpdateFile(path, releaseFor(body)));
            ADD_FAILURE() << row.name << " passed";
        } catch (const UpdateError &e) {
            EXPECT_EQ(e.message().toStdString(), std::string(row.text)) << row.name;
        }
    }
}

TEST_F(VerifyUpdateFile, RefusesADirectoryOfTheRightSize) {
    const QString path = dir.file(QStringLiteral("folder.exe"));
    // Fatal on failure, because a path that does not exist is refused as well and the test would
    // then prove nothing about directories.
    ASSERT_TRUE(QDir().mkdir(path));
    NativeRelease r = releaseFor(body);
    // Takes over whatever size the system reports for the directory, so a size mismatch cannot be
    // the reason for the refusal. Only the exception type is checked, not its text.
    r.bytes = QFileInfo(path).size();
    EXPECT_THROW(await(verifyUpdateFile(path, r)), UpdateError);
}

} // namespace
} // namespace pevra
