#pragma once

#include "core/updates/native_release.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <stdexcept>

namespace pevra {

// The platform's way of starting the installer as a process that outlives this one.
class InstallerStarter {
public:
    virtual ~InstallerStarter() = default;
    // Starts the program at the absolute path with no arguments; throws InstallerStartError.
    virtual void start(const QString &absolutePath) = 0;
};

// The platform refused to start the installer; carries no text for the user.
class InstallerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// QProcess::startDetached: no shell, no arguments, no search path.
class ProcessInstallerStarter : public InstallerStarter {
public:
    void start(const QString &absolutePath) override;
};

// Checks the installer file once more (length and SHA-256) and starts it by its absolute path.
// Throws UpdateError when the file no longer matches, InstallerStartError when it cannot start.
[[nodiscard]] QCoro::Task<void> startVerifiedInstaller(QString file, NativeRelease release,
                                                       std::shared_ptr<InstallerStarter> starter);

// The per-user folder for update downloads (empty when the platform gives none).
[[nodiscard]] QString updateDownloadDirectory();

} // namespace pevra
