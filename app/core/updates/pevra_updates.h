#pragma once

#include "core/updates/native_release.h"
#include "core/updates/update_cancellation.h"
#include "core/updates/update_preferences.h"
#include "core/updates/update_transport.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace pevra {

enum class UpdatePhase { idle, checking, current, available, downloading, ready, error };

// The self-update's state machine: fetches and verifies the signed manifest, remembers the
// highest revision seen, honours a postponement, downloads and verifies the installer.
// Checks and downloads are single-flight; a disposed engine no longer notifies.
class PevraUpdates : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    // The rules' feed is replaced by the transport's. Without a clock, the system's.
    PevraUpdates(std::shared_ptr<UpdatePreferences> preferences, std::shared_ptr<UpdateTransport> transport,
                 ReleaseRules rules = {}, Clock clock = {}, QObject *parent = nullptr);
    ~PevraUpdates() override;

    [[nodiscard]] const QString &currentVersion() const { return rules_.currentVersion; }
    [[nodiscard]] const std::optional<NativeRelease> &release() const { return release_; }
    [[nodiscard]] const std::optional<QString> &file() const { return file_; }
    [[nodiscard]] UpdatePhase phase() const { return phase_; }
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] const std::optional<QDateTime> &lastCheck() const { return lastCheck_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] bool disposed() const { return disposed_; }
    [[nodiscard]] bool checking() const { return checking_; }
    [[nodiscard]] bool downloading() const { return cancellation_ != nullptr; }

    // One check; true when the offer should be shown now. Automatic checks run at most every
    // 6 hours (1 hour after a failure) and respect the postponement; manual ones do not.
    QCoro::Task<bool> check(bool manual = false);
    // Downloads the known release into the directory; the outcome is in phase() and error().
    QCoro::Task<void> download(QString directory);
    // Postpones the automatic offer of the known release's build by 24 hours.
    QCoro::Task<void> later();
    void cancelDownload();
    void dispose();

signals:
    void changed();

private:
    void emitChanged();
    void failCheck(std::exception_ptr failure);

    std::shared_ptr<UpdateTransport> transport_;
    std::shared_ptr<UpdatePreferences> preferences_;
    ReleaseRules rules_;
    Clock clock_;
    std::optional<NativeRelease> release_;
    std::optional<QString> file_;
    UpdatePhase phase_ = UpdatePhase::idle;
    std::optional<QString> error_;
    std::optional<QDateTime> lastCheck_;
    double progress_ = 0;
    bool disposed_ = false;
    bool checking_ = false;
    std::shared_ptr<UpdateCancellation> cancellation_;
};

} // namespace pevra
