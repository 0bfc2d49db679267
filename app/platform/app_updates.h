#pragma once
// When the application looks for updates and when it offers one: a check 8 seconds after start,
// every half hour and at every return to the foreground (the engine throttles them); the offer
// waits until the window is focused in the foreground and no call runs. Starts the verified
// installer and quits.

#include "core/updates/installer_starter.h"
#include "core/updates/pevra_updates.h"
#include "platform/native_services.h"
#include "platform/scheduler_clock.h"
#include "ui/updates/update_dialog.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

namespace pevra {


class AppUpdates : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kFirstCheck{8};
    static constexpr std::chrono::seconds kPeriod{1800};

    struct Options {
        std::shared_ptr<SchedulerClock> clock;           // none: the system's
        std::shared_ptr<UpdateTransport> transport;      // none: the feed on the server's origin
        std::shared_ptr<UpdatePreferences> preferences;  // none: the user's preferences store
        std::shared_ptr<InstallerStarter> starter;       // none: a detached process
        ReleaseRules rules;
        QString downloadDirectory;                       // empty: the per-user "pevra-updates" folder
    };

    AppUpdates(PevraController *controller, NativeServices *services, Options options = {}, QObject *parent = nullptr);
    ~AppUpdates() override;

    [[nodiscard]] PevraUpdates *updates() const { return updates_.get(); }
    [[nodiscard]] bool dialogShowing() const { return dialogShowing_; }
    [[nodiscard]] bool offerPending() const { return offerPending_; }
    [[nodiscard]] UpdateDialog *dialog() const { return dialog_; }

    void start();
    QCoro::Task<void> manual();
    QCoro::Task<void> check();
    void onLifecycleChanged(Qt::ApplicationState state);
    QCoro::Task<void> _dialog();
    QCoro::Task<void> _install();
    void dispose();

private:
    [[nodiscard]] bool callActive() const;

    QPointer<PevraController> controller_;
    QPointer<NativeServices> services_;
    Options options_;
    std::shared_ptr<PevraUpdates> updates_;
    std::shared_ptr<void> firstTimer_;
    std::shared_ptr<void> periodicTimer_;
    bool disposed_ = false;
    bool dialogShowing_ = false;
    bool offerPending_ = false;
    bool foreground_ = true;
    QPointer<UpdateDialog> dialog_;
};

} // namespace pevra
