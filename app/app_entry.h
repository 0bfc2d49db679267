#pragma once
// The application module's entry, as the engine runs it and as tests drive it.

#include "engine/engine_context.h"
#include "pevra_application.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace pevra {

class PevraController;

inline constexpr const char *kDesktopServicesNotice =
    "Не все системные функции доступны. Переписка продолжает работать.";

// What later parts plug into the entry; empty ones are skipped.
struct EntryHooks {
    // The desktop services' start (create and initialize); a failure leaves the notice.
    std::function<QCoro::Task<void>(PevraController &)> startDesktopServices;
    // The home page (see PevraApplication::Parts::home).
    std::function<QWidget *(bool light, std::function<void(bool)> onTheme, QWidget *parent)> home;
};

// Builds the object graph in its fixed order and puts the root object into the engine's view.
QCoro::Task<void> main(EngineContext &context, EntryHooks hooks = {});

} // namespace pevra

extern "C" int pevra_app_main(pevra::EngineContext *context);
