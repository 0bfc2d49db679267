/*
 * Builds the callback bundles through which the login screen and the settings panels open account
 * dialogs. Every callback holds a guarded controller pointer and a shared slot for the parent
 * widget, and tests both when it is called. Callbacks whose target is a coroutine hand it to
 * detach() with an error reporter, while the others simply open a layer.
 */
#include "ui/account/account_hooks.h"

#include "ui/account/account_entry.h"
#include "ui/account/account_security.h"
#include "ui/account/device_login_screens.h"
#include "ui/account/devices_privacy.h"
#include "ui/kit/async.h"
#include "ui/secret/secret_screens.h"

namespace pevra {

LoginHooks accountLoginHooks(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context) {
    const QPointer<PevraController> owner(controller);
    LoginHooks hooks;
    // The slot is read at call time, so the hooks can be built before the window exists; until it
    // is filled, a call does nothing.
    hooks.showAccountEntry = [owner, context](bool recover) {
        if (owner && *context) showAccountEntry(*context, owner, recover);
    };
    hooks.showDeviceLogin = [owner, context] {
        if (owner && *context) showDeviceLogin(*context, owner);
    };
    return hooks;
}

PanelScreens accountPanelScreens(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context) {
    const QPointer<PevraController> owner(controller);
    // Checks the controller again, since a coroutine can fail long after it was started.
    const auto report = [owner](std::exception_ptr error) {
        if (owner) owner->report(error);
    };
    PanelScreens screens;
    screens.showPrivacy = [owner, context, report] {
        if (owner && *context) detach(showPrivacy(*context, owner), report);
    };
    screens.showDevices = [owner, context, report] {
        if (owner && *context) detach(showDevices(*context, owner), report);
    };
    screens.showAccountSecurity = [owner, context] {
        if (owner && *context) showAccountSecurity(*context, owner);
    };
    screens.approveDeviceLogin = [owner, context] {
        if (owner && *context) approveDeviceLogin(*context, owner);
    };
    screens.startSecretChat = [owner, context, report](Person person) {
        if (owner && *context) detach(startSecretChat(*context, owner, std::move(person)), report);
    };
    return screens;
}

} // namespace pevra
