#pragma once
// The engine: loads the application module, owns the view, the messenger and the plug-ins,
// and runs the module's entry on the UI thread.

#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "engine/messenger.h"
#include "engine/plugin_registry.h"

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <memory>

namespace pevra {

struct EngineProject {
    QString assetsPath;   // the engine's asset directory
    QString icuDataPath;  // the ICU data file (Qt brings its own Unicode data; kept for the layout)
    QString modulePath;   // the application module
    QStringList arguments; // the entry's arguments

    // The files below a data directory: "assets", "icudtl.dat" and "app.so".
    static EngineProject fromDataDirectory(const QString &dataDir, QStringList arguments = {});
};

class Engine : public QObject, public EngineContext {
    Q_OBJECT
public:
    explicit Engine(EngineProject project, QObject *parent = nullptr);
    ~Engine() override;

    // Loads the module and finds its entry; false (with errorString()) when it cannot.
    bool load();
    // Uses this entry instead of a module's (tests run the app's entry in their own process).
    void setEntry(PevraAppEntry entry) { entry_ = entry; }
    [[nodiscard]] bool isLoaded() const { return entry_ != nullptr; }
    [[nodiscard]] QString errorString() const { return error_; }

    // Runs the entry on the next event-loop turn; entryFailed() when it reports failure.
    void run();

    [[nodiscard]] const EngineProject &project() const { return project_; }
    [[nodiscard]] PluginRegistry &plugins() { return plugins_; }

    EngineView *view() override { return view_; }
    Messenger &messenger() override { return messenger_; }
    [[nodiscard]] void *service(const QString &name) const override { return plugins_.service(name); }
    [[nodiscard]] QString assetsPath() const override { return project_.assetsPath; }
    [[nodiscard]] QStringList arguments() const override { return project_.arguments; }

    // The system font changed: take the new one and lay the view out again.
    void reloadSystemFonts();
    // Device pixels per logical pixel of the monitor nearest to a logical point.
    [[nodiscard]] static qreal monitorScale(QPoint logicalPoint);

signals:
    void entryFailed();

private:
    EngineProject project_;
    Messenger messenger_;
    QPointer<EngineView> view_;
    PluginRegistry plugins_;
    PevraAppEntry entry_ = nullptr;
    QString error_;
};

} // namespace pevra
