/*
 * Drives update checks from timers, from the return to the foreground and from the controller's
 * manual request, then hands what was found to a dialog. start() arms the triggers; check() and
 * manual() await the shared engine and may reach _dialog(), whose install callback ends in
 * _install(). offerPending_ carries an offer that could not be shown over to a later check. The
 * coroutines can resume after this object is gone, so they test a QPointer before touching
 * members.
 */
#include "platform/app_updates.h"

#include "core/controller/pevra_controller.h"
#include "core/updates/release_verifier.h"
#include "core/updates/update_error.h"
#include "ui/kit/async.h"
#include "ui/updates/update_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>

namespace pevra {

namespace {

// Holds the scheduler by value, so the install outlives the dialog's copy of the callback.
QCoro::Task<void> installThrough(QPointer<AppUpdates> updates) {
    if (!updates) throw UpdateError(QStringLiteral("Сначала скачайте обновление"));
    co_await updates->_install();
}

} // namespace

AppUpdates::AppUpdates(PevraController *controller, NativeServices *services, Options options, QObject *parent)
    : QObject(parent), controller_(controller), services_(services), options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<SystemSchedulerClock>();
    if (!options_.transport) options_.transport = std::make_shared<UpdateTransport>();
    if (!options_.preferences) options_.preferences = std::make_shared<SettingsUpdatePreferences>();
    if (!options_.starter) options_.starter = std::make_shared<ProcessInstallerStarter>();
    // A folder of this user's own rather than one in the shared temporary directory, where
    // another user could have made "pevra-updates" first.
    if (options_.downloadDirectory.isEmpty()) options_.downloadDirectory = updateDownloadDirectory();
    // Captured as its own shared pointer instead of through this: check() and manual() keep the
    // engine alive while suspended, possibly longer than this object.
    std::shared_ptr<SchedulerClock> clock = options_.clock;
    updates_ = std::make_shared<PevraUpdates>(options_.preferences, options_.transport, options_.rules,
                                              [clock] { return clock->now(); });
}

AppUpdates::~AppUpdates() { dispose(); }

bool AppUpdates::callActive() const {
    return controller_ && controller_->calls() && controller_->calls()->active();
}

void AppUpdates::start() {
    if (disposed_) return;
    const QPointer<AppUpdates> self(this);
    if (controller_) controller_->setOnCheckUpdates([self] {
        if (self) detach(self->manual());
    });
    if (qGuiApp) connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppUpdates::onLifecycleChanged);
    auto tick = [self] {
        if (self) detach(self->check());
    };
    // The handles own the timers, so resetting them in dispose() stops both. The periodic one
    // first fires at 1800 s, not at 8 s.
    firstTimer_ = options_.clock->schedule(kFirstCheck, {}, tick);
    periodicTimer_ = options_.clock->schedule(kPeriod, kPeriod, tick);
}

void AppUpdates::onLifecycleChanged(Qt::ApplicationState state) {
    foreground_ = state == Qt::ApplicationActive;
    if (foreground_ && !disposed_) detach(check());
}

QCoro::Task<void> AppUpdates::check() {
    if (disposed_ || dialogShowing_) co_return;
    const QPointer<AppUpdates> self(this);
    const std::shared_ptr<PevraUpdates> updates = updates_;
    const bool offer = co_await updates->check(false);
    if (!self || disposed_) co_return;
    // An offer found during a call stays pending even if the next check returns false: true ||
    // false is still true, so the dialog opens once the conditions allow.
    offerPending_ = offerPending_ || offer;
    if (offerPending_ && foreground_ && services_ && services_->windowFocused() && !callActive() &&
        services_->navigatorContext()) {
        offerPending_ = false;
        co_await _dialog();
    }
}

QCoro::Task<void> AppUpdates::manual() {
    if (disposed_ || dialogShowing_) co_return;
    const QPointer<AppUpdates> self(this);
    const std::shared_ptr<PevraUpdates> updates = updates_;
    // The result is ignored: a user who asked gets the dialog even with nothing to offer, and
    // during a call too.
    co_await updates->check(true);
    if (!self || disposed_) co_return;
    offerPending_ = false;
    co_await _dialog();
}

QCoro::Task<void> AppUpdates::_dialog() {
    QWidget *host = services_ ? services_->navigatorContext() : nullptr;
    if (!host || dialogShowing_) co_return;
    dialogShowing_ = true;
    const QPointer<AppUpdates> self(this);
    UpdateDialog::Install install = [self] { return installThrough(self); };
    dialog_ = new UpdateDialog(host, updates_.get(), controller_, std::move(install), options_.downloadDirectory);
    // The flag falls when the dialog is destroyed, not when it is hidden; until then check() and
    // manual() return at once.
    connect(dialog_, &QObject::destroyed, this, [self] {
        if (self) self->dialogShowing_ = false;
    });
    co_return;
}

QCoro::Task<void> AppUpdates::_install() {
    if (callActive())
        throw UpdateError(QStringLiteral("Завершите звонок перед установкой обновления. Звонок не будет прерван автоматически."));
    const std::optional<NativeRelease> release = updates_->release();
    const std::optional<QString> file = updates_->file();
    if (!release || !file) throw UpdateError(QStringLiteral("Сначала скачайте обновление"));
    // Equality counts as expired: a release expiring at 12:00:00 is refused at exactly 12:00:00.
    if (!(release->expiresAt > options_.clock->now()))
        throw UpdateError(QStringLiteral("Проверьте обновления заново: описание устарело"));
    const QPointer<AppUpdates> self(this);
    co_await verifyUpdateFile(*file, *release);
    if (!self || !controller_) co_return;
    co_await controller_->flushLocalState();
    if (!self) co_return;
    // A call may have begun while the file was verified or the state was flushed.
    if (callActive()) throw UpdateError(QStringLiteral("Сначала завершите звонок"));
    // Checked once more right before it starts.
    co_await startVerifiedInstaller(QFileInfo(*file).absoluteFilePath(), *release, options_.starter);
    if (!self) co_return;
    // A call begun while the installer was starting keeps the application running.
    if (!callActive() && services_) co_await services_->quit();
}

void AppUpdates::dispose() {
    if (disposed_) return;
    // Set before the teardown, so a coroutine resuming later stops at its check.
    disposed_ = true;
    firstTimer_.reset();
    periodicTimer_.reset();
    if (qGuiApp) disconnect(qGuiApp, nullptr, this, nullptr);
    if (controller_) controller_->setOnCheckUpdates({});
    if (updates_) updates_->dispose();
}

} // namespace pevra
