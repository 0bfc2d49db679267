#pragma once
// What the sign-in screen opens: registration, recovery and sign-in by QR code.

#include "ui/home/login.h"

#include <QPointer>

#include <memory>

namespace pevra {

// The layers open over *context (set once the window exists).
[[nodiscard]] LoginHooks accountLoginHooks(PevraController *controller, std::shared_ptr<QPointer<QWidget>> context);

} // namespace pevra
