/*
 * Finds and loads the application module, then starts its entry from the event loop with the
 * engine itself as the context. The entry has to be set, by load() or setEntry(), before the call
 * queued by run() is delivered, or entryFailed() is emitted.
 */
#include "engine/engine.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

#include <dlfcn.h>

namespace pevra {

EngineProject EngineProject::fromDataDirectory(const QString &dataDir, QStringList arguments) {
    const QDir dir(dataDir);
    return {dir.filePath(QStringLiteral("assets")), dir.filePath(QStringLiteral("icudtl.dat")),
            dir.filePath(QStringLiteral("app.so")), std::move(arguments)};
}

// The registry takes the messenger and the view, so both members must stay declared before
// plugins_.
Engine::Engine(EngineProject project, QObject *parent)
    : QObject(parent), project_(std::move(project)), view_(new EngineView), plugins_(messenger_, view_) {}

// The QPointer is null here if a parent window already destroyed the view, and deleting null does
// nothing.
Engine::~Engine() {
    // The app's widgets go first, while the plug-in services they use still exist.
    delete view_.data();
}

bool Engine::load() {
    // The module stays loaded for the life of the process: it registers Qt types and statics
    // that must outlive every object it made.
    void *handle = dlopen(QFile::encodeName(project_.modulePath).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char *why = dlerror();
        error_ = QString::fromLocal8Bit(why ? why : "cannot load the application module");
        return false;
    }
    auto entry = reinterpret_cast<PevraAppEntry>(dlsym(handle, PEVRA_APP_ENTRY_SYMBOL));
    if (!entry) {
        error_ = QStringLiteral("the application module has no entry");
        return false;
    }
    entry_ = entry;
    return true;
}

void Engine::run() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!entry_ || entry_(this) != 0) emit entryFailed();
        },
        Qt::QueuedConnection);
}

void Engine::reloadSystemFonts() {
    const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The comparison spares the widgets a font change when the font is the same.
    if (QApplication::font() != system) QApplication::setFont(system);
    if (view_) {
        view_->updateGeometry();
        view_->forceRedraw();
    }
}

qreal Engine::monitorScale(QPoint logicalPoint) {
    QScreen *screen = QGuiApplication::screenAt(logicalPoint);
    // A point between or outside the screens belongs to none of them.
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

} // namespace pevra
