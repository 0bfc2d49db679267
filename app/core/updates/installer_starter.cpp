/*
 * Checks a downloaded installer again and launches it as a detached process, and names the folder
 * for downloads. Verification comes first and throws on a mismatch, so the starter is not reached
 * with a file that failed it.
 */
#include "core/updates/installer_starter.h"

#include "core/updates/release_verifier.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace pevra {

void ProcessInstallerStarter::start(const QString &absolutePath) {
    if (!QFileInfo(absolutePath).isAbsolute()) throw InstallerStartError("the installer path is not absolute");
    // Downloads are written 0600; the verified file is started, so its owner may run it.
    QFile::setPermissions(absolutePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess process;
    process.setProgram(absolutePath);
    process.setArguments({});
    // The child outlives this process, so its standard streams are not left tied to this one's.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) throw InstallerStartError(process.errorString().toStdString());
}

QCoro::Task<void> startVerifiedInstaller(QString file, NativeRelease release,
                                         std::shared_ptr<InstallerStarter> starter) {
    // Resolved once before the wait, so the check and the start use the same path even if the
    // working directory changes meanwhile.
    const QString absolute = QFileInfo(file).absoluteFilePath();
    co_await verifyUpdateFile(absolute, release);
    starter->start(absolute);
}

QString updateDownloadDirectory() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // Without this return the result would be "/pevra/pevra-updates" at the file system's root.
    if (cache.isEmpty()) return {};
    return cache + QStringLiteral("/pevra/pevra-updates");
}

} // namespace pevra
