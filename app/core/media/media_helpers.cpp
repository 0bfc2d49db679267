/*
 * Maps names and durations to display or transfer forms, and manages private temporary files up to
 * their copy to a final place. A path is made first, which also ensures the directory; a file may
 * then be created there, streamed out and removed. File failures surface as ApiError with code 0
 * and a text for the user, except in removal, which ignores them.
 */
#include "core/media/media_helpers.h"

#include "core/api/api_error.h"
#include "core/api/client_id.h"
#include "core/updates/update_transport.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <unistd.h>

namespace pevra {

namespace {
constexpr const char *kTempUnavailable = "Не удалось создать временный файл";
constexpr const char *kSaveFailed = "Не удалось сохранить файл";
constexpr qint64 kCopyChunk = 256 * 1024;
} // namespace

QString mimeFor(const QString &name) {
    static const QHash<QString, QString> types = {
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")}, {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},  {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},  {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")}, {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")}, {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
    };
    // Only the last extension counts: "a.tar.PNG" gives "png". Without a dot lastIndexOf() returns
    // -1, so the whole name is looked up.
    const QString extension = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    return types.value(extension, QStringLiteral("application/octet-stream"));
}

QString audioTime(std::chrono::milliseconds duration) {
    // Part seconds are cut off, not rounded: 75900 ms shows 1:15. Negative durations show 0:00.
    const qint64 seconds = std::max<qint64>(0, duration.count() / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString saveFileName(const QString &senderName) {
    static const QString mapped = QStringLiteral("\\/:*?\"<>|");
    QString name;
    name.reserve(senderName.size());
    for (const QChar c : senderName) {
        // The category test adds the control characters from U+0080 to U+009F, which the two
        // comparisons before it miss.
        const bool control = c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control;
        name += (control || mapped.contains(c)) ? QLatin1Char('_') : c;
    }
    // all_of is true for an empty range, so an empty name becomes "file" here as well.
    const bool onlyDotsAndSpaces = std::all_of(name.cbegin(), name.cend(), [](QChar c) {
        return c == QLatin1Char('.') || c.isSpace();
    });
    return onlyDotsAndSpaces ? QStringLiteral("file") : name;
}

QString mediaTempDir() {
    // The user id in the name keeps users apart who share one temporary directory.
    const QString dir = QDir(QDir::tempPath()).filePath(QStringLiteral("pevra-%1").arg(::geteuid()));
    try {
        ensurePrivateDirectory(dir);
    } catch (const std::exception &) {
        throw ApiError(0, QString::fromUtf8(kTempUnavailable));
    }
    return dir;
}

// Checks the directory on every call, so it can throw just as mediaTempDir() does.
QString newMediaTempPath(const QString &prefix, const QString &suffix) {
    return QDir(mediaTempDir()).filePath(prefix + newClientId() + suffix);
}

void createPrivateFile(const QString &path) {
    QFile file(path);
    // NewOnly makes the open fail if the path exists, so a file put there by someone else is never
    // reused. The permissions go in with the open, leaving no moment when the file has wider ones.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw ApiError(0, QString::fromUtf8(kTempUnavailable));
}

void removeMediaFile(const QString &path) {
    if (path.isEmpty()) return;
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".part"));
}

void saveStreamed(const QString &from, const QString &to) {
    QFile source(from);
    QSaveFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        throw ApiError(0, QString::fromUtf8(kSaveFailed));
    QByteArray chunk;
    // An empty chunk means either the end of the file or a read error. The check after the loop
    // tells them apart, so a file cut short is not committed.
    while (!(chunk = source.read(kCopyChunk)).isEmpty()) {
        if (target.write(chunk) != chunk.size()) {
            target.cancelWriting();
            throw ApiError(0, QString::fromUtf8(kSaveFailed));
        }
    }
    if (source.error() != QFileDevice::NoError) {
        target.cancelWriting();
        throw ApiError(0, QString::fromUtf8(kSaveFailed));
    }
    // Until this commit the data sits in a temporary file, which QSaveFile discards if it is
    // destroyed without one.
    if (!target.commit()) throw ApiError(0, QString::fromUtf8(kSaveFailed));
}

} // namespace pevra
