#pragma once

#include "pevra_config.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

namespace pevra {

// The platform key of the installers this program takes.
inline constexpr const char *kReleasePlatform = "windows-x64";

// The update feed: the origin of the server's base address with the manifest's path.
[[nodiscard]] QUrl updateFeedAddress(const QUrl &serverBase = QUrl(QStringLiteral(PEVRA_SERVER_BASE)));

// What a manifest is checked against: the release signing key (Base64 DER SubjectPublicKeyInfo
// of a P-256 key; empty refuses every manifest), the feed whose origin installers must share,
// and the running program's version and build.
struct ReleaseRules {
    QString publicKey = QStringLiteral(PEVRA_UPDATE_KEY);
    QUrl feed = updateFeedAddress();
    QString currentVersion = QStringLiteral(PEVRA_VERSION);
    int currentBuild = PEVRA_BUILD_NUMBER;
};

// A verified release: one Windows installer described by a signed manifest.
struct NativeRelease {
    QString version;
    QString platform = QString::fromLatin1(kReleasePlatform);
    QString sha256;
    QString notes;
    int build = 0;
    qint64 bytes = 0;
    qint64 revision = 0;
    QUrl url;
    QDateTime expiresAt;

    // "PEVRA-<version>-<build>-Windows-Setup.exe"
    [[nodiscard]] QString fileName() const;
};

} // namespace pevra
