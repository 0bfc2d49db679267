#pragma once
// What the engine hands the application module: the view to fill, the channels to the host,
// the services of the registered plug-ins, the asset directory and the command line.

#include <QString>
#include <QStringList>

namespace pevra {

class EngineView;
class Messenger;

class EngineContext {
public:
    virtual ~EngineContext() = default;
    [[nodiscard]] virtual EngineView *view() = 0;
    [[nodiscard]] virtual Messenger &messenger() = 0;
    // A plug-in service by its published name, or nullptr.
    [[nodiscard]] virtual void *service(const QString &name) const = 0;
    [[nodiscard]] virtual QString assetsPath() const = 0;
    [[nodiscard]] virtual QStringList arguments() const = 0;
};

} // namespace pevra

// The symbol every application module exports. It runs on the UI thread, starts the app and
// returns 0, or non-zero when the app cannot start.
#define PEVRA_APP_ENTRY_SYMBOL "pevra_app_main"
extern "C" {
using PevraAppEntry = int (*)(pevra::EngineContext *context);
}
