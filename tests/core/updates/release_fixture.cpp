/*
 * Supplies the updater tests with two generated key pairs, rules that trust one of them, and a
 * manifest those rules accept. A manifest starts as a plain JSON object, may be changed through
 * setArtifact() or removeArtifactKey(), and then passes through compact() and signRelease() to
 * become envelope bytes. Changes to it have to come before signing, because the signature covers
 * the compact bytes. envelopeOf() parses the finished envelope again, so outer fields can be
 * changed while the signature stays as it was.
 */
#include "release_fixture.h"

#include <QCryptographicHash>

namespace pevra::test {

const ReleaseSigningKey &releaseKey() {
    // A function-local static is built on the first call and then kept, so signatures and the
    // public key in rulesFor() belong to the same pair.
    static const ReleaseSigningKey key = ReleaseSigningKey::generate();
    return key;
}

const ReleaseSigningKey &strangerKey() {
    static const ReleaseSigningKey key = ReleaseSigningKey::generate();
    return key;
}

QDateTime verifierNow() { return QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC); }

ReleaseRules rulesFor(const QString &origin) {
    ReleaseRules rules;
    rules.publicKey = releaseKey().publicKeyBase64();
    rules.feed = QUrl(origin + QStringLiteral("/releases/native/stable.json"));
    rules.currentVersion = QStringLiteral("0.4.1");
    rules.currentBuild = 8;
    return rules;
}

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject validManifest(const QString &origin, const QDateTime &now, const QByteArray &installer) {
    QJsonObject artifact{
        {QStringLiteral("version"), QStringLiteral("0.4.2")},
        {QStringLiteral("build"), 9},
        {QStringLiteral("bytes"), qint64(installer.size())},
        {QStringLiteral("sha256"), sha256Hex(installer)},
        {QStringLiteral("url"), origin + QStringLiteral("/releases/native/0.4.2-9/PEVRA-0.4.2-9-Windows-Setup.exe")},
        {QStringLiteral("notes"), QStringLiteral("Исправления")},
    };
    // toUTC() makes the ISO text end in Z. At verifierNow() the dates become 2026-06-01T11:00:00Z
    // and 2026-07-01T12:00:00Z.
    return QJsonObject{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("product"), QStringLiteral("pevra-native")},
        {QStringLiteral("channel"), QStringLiteral("stable")},
        {QStringLiteral("revision"), 5},
        {QStringLiteral("publishedAt"), now.toUTC().addSecs(-3600).toString(Qt::ISODate)},
        {QStringLiteral("expiresAt"), now.toUTC().addDays(30).toString(Qt::ISODate)},
        {QStringLiteral("artifacts"), QJsonObject{{QStringLiteral("windows-x64"), artifact}}},
    };
}

void setArtifact(QJsonObject &manifest, const QString &key, const QJsonValue &value) {
    // toObject() returns a copy, so the changed artifact must be written back into artifacts, and
    // artifacts into the manifest, or the change is lost.
    QJsonObject artifacts = manifest.value(QStringLiteral("artifacts")).toObject();
    QJsonObject artifact = artifacts.value(QStringLiteral("windows-x64")).toObject();
    artifact.insert(key, value);
    artifacts.insert(QStringLiteral("windows-x64"), artifact);
    manifest.insert(QStringLiteral("artifacts"), artifacts);
}

void removeArtifactKey(QJsonObject &manifest, const QString &key) {
    QJsonObject artifacts = manifest.value(QStringLiteral("artifacts")).toObject();
    QJsonObject artifact = artifacts.value(QStringLiteral("windows-x64")).toObject();
    artifact.remove(key);
    artifacts.insert(QStringLiteral("windows-x64"), artifact);
    manifest.insert(QStringLiteral("artifacts"), artifacts);
}

QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray signedManifest(const QJsonObject &manifest, const ReleaseSigningKey &key) {
    return signRelease(key, compact(manifest));
}

QJsonObject envelopeOf(const QJsonObject &manifest, const ReleaseSigningKey &key) {
    return QJsonDocument::fromJson(signedManifest(manifest, key)).object();
}

} // namespace pevra::test
