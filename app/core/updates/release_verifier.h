#pragma once

#include "core/updates/native_release.h"
#include "core/updates/update_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

namespace pevra {

inline constexpr qint64 kMaxManifestBytes = 65536;

// Turns the bytes of a downloaded release manifest into the verified release for this platform.
// The signature is checked over the exact payload bytes before the payload is parsed.
// Returns none when the manifest offers nothing newer here; throws UpdateError otherwise.
[[nodiscard]] std::optional<NativeRelease> verifyReleaseEnvelope(const QByteArray &bytes,
                                                                 qint64 storedRevision,
                                                                 const QDateTime &now,
                                                                 const ReleaseRules &rules = {});

// -1, 0 or 1 as version is lower than, equal to or higher than current; throws UpdateError
// for a version outside the three-number form.
[[nodiscard]] int compareReleaseVersions(const QString &version,
                                         const QString &current = QStringLiteral(PEVRA_VERSION));

// Checks that the file is the release's installer: its length, then its SHA-256 (streamed,
// giving the event loop a turn between slices). Throws UpdateError on a mismatch and
// UpdateFileError when the file cannot be read.
[[nodiscard]] QCoro::Task<void> verifyUpdateFile(QString file, NativeRelease release);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] QString hexDigest(const QByteArray &bytes);

} // namespace pevra
