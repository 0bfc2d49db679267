#pragma once
// Signed manifests for the updater's tests: a key pair made at run time, a valid inner
// manifest to change field by field, and the envelope around it.

#include "core/updates/native_release.h"
#include "release_signer.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace pevra::test {

// The key pair every test signs with (made once per run).
const ReleaseSigningKey &releaseKey();
// Another key pair, for signatures the program must not trust.
const ReleaseSigningKey &strangerKey();

// The fixed "now" of the verifier tests.
QDateTime verifierNow();

// Rules for a feed at the given origin, current version 0.4.1, build 8, trusting releaseKey().
ReleaseRules rulesFor(const QString &origin);

// A manifest that verifies at `now` against rulesFor(origin): build 9, version 0.4.2,
// revision 5, published an hour ago, expiring in 30 days.
QJsonObject validManifest(const QString &origin, const QDateTime &now, const QByteArray &installer);

// Helpers that change the artifact object inside a manifest.
void setArtifact(QJsonObject &manifest, const QString &key, const QJsonValue &value);
void removeArtifactKey(QJsonObject &manifest, const QString &key);

QByteArray compact(const QJsonObject &object);
// The manifest signed with the key and wrapped.
QByteArray signedManifest(const QJsonObject &manifest, const ReleaseSigningKey &key = releaseKey());
// The envelope of a signed manifest as an object, to change before serialising.
QJsonObject envelopeOf(const QJsonObject &manifest, const ReleaseSigningKey &key = releaseKey());

QString sha256Hex(const QByteArray &bytes);

} // namespace pevra::test
