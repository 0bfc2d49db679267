#include "host/host_window.h"

#include "host/native_plugins.h"
#include "host/title_bar.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace pevra {

HostWindow::HostWindow() : QWidget(nullptr) {}

HostWindow::~HostWindow() {
    beforeDestroy();
    // The app's widgets and the plug-ins go while this window still exists.
    engine_.reset();
}

bool HostWindow::create(const EngineProject &project, const QString &title, QPoint origin, QSize size) {
    beforeDestroy();
    engine_.reset();

    setWindowTitle(title);
    // Logical pixels: Qt scales them by the screen's device pixel ratio.
    setGeometry(QRect(origin, size));
    // The native window exists from here on, still unmapped.
    winId();

    engine_ = std::make_unique<Engine>(project);
    if (!engine_->load() || !engine_->view()) {
        engine_.reset();
        return false;
    }
    EngineView *view = engine_->view();
    view->resize(size);
    registerNativePlugins(*engine_);

    // Dark at every start, whatever the desktop says, until the desktop's scheme changes or
    // the app asks otherwise.
    setDarkTitleBarColour(true);
    portal_ = std::make_unique<PortalColorScheme>();
    connect(portal_.get(), &PortalColorScheme::changed, this, &HostWindow::setDarkTitleBarColour);

    channel_ = std::make_unique<WindowChannel>(engine_->messenger(), [window = QPointer<HostWindow>(this)](bool dark) {
        if (window) window->setDarkTitleBarColour(dark);
    });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    setFocusProxy(view);

    view->addNextFrameCallback([window = QPointer<HostWindow>(this)] {
        if (!window) return;
        window->firstFrameShown_ = true;
        window->show();
    });
    view->forceRedraw();

    connect(engine_.get(), &Engine::entryFailed, this, &HostWindow::startFailed);
    engine_->run();
    return true;
}

void HostWindow::setDarkTitleBarColour(bool dark) {
    dark_ = dark;
    setDarkTitleBar(this, dark);
}

void HostWindow::restoreAndRaise() {
    // Before its first frame the window shows itself shortly; showing it now would show nothing.
    if (!firstFrameShown_) return;
    if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void HostWindow::closeEvent(QCloseEvent *event) {
    // The window manager's filter has already held back a close the app intercepts.
    QWidget::closeEvent(event);
    if (!event->isAccepted()) return;
    beforeDestroy();
    emit closed();
}

bool HostWindow::event(QEvent *event) {
    if (event->type() == QEvent::ThemeChange && engine_) engine_->reloadSystemFonts();
    return QWidget::event(event);
}

void HostWindow::beforeDestroy() {
    // The channel's handler goes before the engine does.
    channel_.reset();
    portal_.reset();
}

} // namespace pevra
