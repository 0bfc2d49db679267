#include "ui/account/account_hooks.h"

#include "ui/account/account_entry.h"
#include "ui/account/device_login_screens.h"

namespace pevra {

LoginHooks accountLoginHooks(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context) {
    const QPointer<PevraController> owner(controller);
    LoginHooks hooks;
    hooks.showAccountEntry = [owner, context](bool recover) {
        if (owner && *context) showAccountEntry(*context, owner, recover);
    };
    hooks.showDeviceLogin = [owner, context] {
        if (owner && *context) showDeviceLogin(*context, owner);
    };
    return hooks;
}

} // namespace pevra
