/*
 * Runs the self-update through its phases and announces changes with changed(). A successful check
 * fills release_, which download and later need; download leaves the installer's path in file_,
 * and later stores a time that automatic checks compare with the clock. checking_ and
 * cancellation_ keep checks and downloads from overlapping. Both coroutines look at self after
 * waiting, because the engine may be destroyed while they are suspended.
 */
#include "core/updates/pevra_updates.h"

#include "core/updates/release_verifier.h"
#include "core/updates/update_error.h"
#include "core/updates/update_texts.h"

#include <QPointer>

namespace pevra {

namespace {

constexpr qint64 kCheckInterval = 6 * 3600;   // between automatic checks
constexpr qint64 kFailureCredit = 5 * 3600;   // a failure counts as a check this long ago
constexpr qint64 kPostponement = 24 * 3600;

QString checkFailureText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateError &e) {
        return e.message();
    } catch (...) {
        return QString::fromUtf8(update_text::kCheckFailed);
    }
}

} // namespace

PevraUpdates::PevraUpdates(std::shared_ptr<UpdatePreferences> preferences,
                           std::shared_ptr<UpdateTransport> transport, ReleaseRules rules, Clock clock,
                           QObject *parent)
    : QObject(parent),
      transport_(std::move(transport)),
      preferences_(std::move(preferences)),
      rules_(std::move(rules)),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {
    // Read through the member, since the transport parameter has already been moved from.
    rules_.feed = transport_->feed();
}

PevraUpdates::~PevraUpdates() { dispose(); }

void PevraUpdates::emitChanged() {
    if (!disposed_) emit changed();
}

void PevraUpdates::failCheck(std::exception_ptr failure) {
    error_ = checkFailureText(failure);
    phase_ = UpdatePhase::error;
    // Backdating by 5 hours leaves 6 - 5 = 1 hour before an automatic check passes the interval
    // test again.
    lastCheck_ = clock_().addSecs(-kFailureCredit);
    checking_ = false;
    emitChanged();
}

QCoro::Task<bool> PevraUpdates::check(bool manual) {
    if (disposed_ || downloading() || checking_) co_return false;
    // lastCheck_ starts unset, so the first automatic check of each engine runs at once. A manual
    // check skips this test but not the one above.
    if (!manual && lastCheck_ && lastCheck_->secsTo(clock_()) < kCheckInterval) co_return false;

    checking_ = true;
    phase_ = UpdatePhase::checking;
    error_.reset();
    emitChanged();

    const QPointer<PevraUpdates> self(this);
    // The local copy keeps the transport alive during the wait even if the engine is destroyed.
    const auto transport = transport_;
    std::optional<QByteArray> bytes;
    std::exception_ptr failure;
    try {
        bytes = co_await transport->manifest();
    } catch (...) {
        // The failure is only kept here, because recording it touches members and self has not
        // been checked yet.
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (disposed_) {
        checking_ = false;
        co_return false;
    }

    std::optional<NativeRelease> found;
    if (!failure) {
        try {
            // With no stored revision, verification starts from 0.
            const qint64 stored = preferences_->read(kRevisionPreference).value_or(0);
            found = verifyReleaseEnvelope(*bytes, stored, clock_(), rules_);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        failCheck(failure);
        co_return false;
    }

    lastCheck_ = clock_();
    release_ = found;
    // A file from an earlier download may belong to another release, so it is forgotten once a
    // check succeeds.
    file_.reset();
    if (!release_) {
        phase_ = UpdatePhase::current;
        checking_ = false;
        emitChanged();
        co_return false;
    }

    // A preference store that throws turns the whole check into a failed one. When automatic, a
    // check 12 hours after later() still sets the phase to available but returns false, as 12 of
    // the 24 hours remain.
    bool offer = false;
    try {
        preferences_->write(kRevisionPreference, release_->revision);
        phase_ = UpdatePhase::available;
        const qint64 until = preferences_->read(laterPreference(release_->build)).value_or(0);
        offer = manual || clock_().toMSecsSinceEpoch() >= until;
    } catch (...) {
        failCheck(std::current_exception());
        co_return false;
    }
    checking_ = false;
    emitChanged();
    co_return offer;
}

QCoro::Task<void> PevraUpdates::later() {
    if (!release_) co_return;
    // Stored per build, so a different build is offered without waiting.
    preferences_->write(laterPreference(release_->build), clock_().addSecs(kPostponement).toMSecsSinceEpoch());
}

QCoro::Task<void> PevraUpdates::download(QString directory) {
    if (disposed_ || !release_ || downloading() || checking_) co_return;

    // This token also serves as the downloading flag, so it is set before the first notification.
    const auto cancellation = std::make_shared<UpdateCancellation>();
    cancellation_ = cancellation;
    phase_ = UpdatePhase::downloading;
    progress_ = 0;
    error_.reset();
    emitChanged();

    const QPointer<PevraUpdates> self(this);
    const auto transport = transport_;
    // A copy, so the transport's argument does not depend on the engine staying alive.
    const NativeRelease release = *release_;
    auto onProgress = [self, cancellation](qint64 received, qint64 total) {
        // Progress counts only for the download that owns the current token. 50 of 200 bytes gives
        // 0.25, and an unknown total of 0 gives 0 instead of a division by zero.
        if (!self || self->disposed_ || self->cancellation_ != cancellation) return;
        self->progress_ = total > 0 ? double(received) / double(total) : 0;
        self->emitChanged();
    };

    QString result;
    std::exception_ptr failure;
    try {
        result = co_await transport->download(release, directory, cancellation, onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;

    if (!disposed_) {
        if (!failure) {
            file_ = result;
            phase_ = UpdatePhase::ready;
        } else {
            try {
                // Cancelling is no error: error_ stays empty and the phase returns to available,
                // so the download can be started again.
                std::rethrow_exception(failure);
            } catch (const UpdateCancelled &) {
            } catch (const UpdateError &e) {
                error_ = e.message();
            } catch (...) {
                error_ = QString::fromUtf8(update_text::kDownloadFailed);
            }
            phase_ = UpdatePhase::available;
        }
    }
    // Cleared before the notification, so listeners already see downloading() as false.
    if (cancellation_ == cancellation) cancellation_.reset();
    emitChanged();
}

void PevraUpdates::cancelDownload() {
    // Only signals the token; download() puts the state back once the transport's call ends.
    if (cancellation_) cancellation_->cancel();
}

void PevraUpdates::dispose() {
    if (disposed_) return;
    // Set before cancelling, so nothing the cancellation sets off can still notify listeners. The
    // destructor's later call then returns early.
    disposed_ = true;
    if (cancellation_) cancellation_->cancel();
}

} // namespace pevra

// Compiled here rather than in the library's shared moc unit, so linking the engine does not
// pull in every other class of the core.
#include "moc_pevra_updates.cpp"
