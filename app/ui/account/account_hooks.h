#pragma once
// What the sign-in screen and the settings open: registration, recovery, sign-in by QR code and
// the account's own screens.

#include "ui/home/login.h"
#include "ui/panels/panels.h"

#include <QPointer>

#include <memory>

namespace pevra {

// The layers open over *context (set once the window exists).
[[nodiscard]] LoginHooks accountLoginHooks(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context);

// The settings rows that open account screens: privacy, devices, security, approving another
// device's sign-in, and a secret chat from a profile.
[[nodiscard]] PanelScreens accountPanelScreens(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context);

} // namespace pevra
