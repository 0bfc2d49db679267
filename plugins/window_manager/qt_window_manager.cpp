/*
 * Carries out window operations on the host's top-level widget and turns its Qt events into
 * listener calls. Operations go through require(), which looks the window up anew and moves the
 * event filter to it if it has changed, while the state queries only look and report empty or
 * false without a window. The filter feeds notify(), and for a close it also decides whether the
 * window may go. Call it on the user-interface thread, where widgets live.
 */
#include "window_manager/qt_window_manager.h"

#include "engine/engine_view.h"

#include <QCloseEvent>
#include <QEvent>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <stdexcept>

namespace pevra {

QtWindowManager::QtWindowManager(std::function<QWidget *()> window, const ScreenInfo *screens, QObject *parent)
    : QObject(parent), window_(std::move(window)), screens_(screens) {}

QtWindowManager::~QtWindowManager() {
    if (watched_) watched_->removeEventFilter(this);
}

QWidget *QtWindowManager::window() const { return window_ ? window_() : nullptr; }

// Throws when the host has no window yet. watched_ is a QPointer, so a destroyed window reads as
// null here and the next one gets the filter.
QWidget *QtWindowManager::require() {
    QWidget *w = window();
    if (!w) throw std::runtime_error("no window to manage");
    if (watched_ != w) {
        if (watched_) watched_->removeEventFilter(this);
        watched_ = w;
        w->installEventFilter(this);
    }
    return w;
}

void QtWindowManager::ensureInitialized() { require(); }

void QtWindowManager::setMinimumSize(QSizeF size) { require()->setMinimumSize(size.toSize()); }

void QtWindowManager::setSize(QSizeF size) { require()->resize(size.toSize()); }

QSizeF QtWindowManager::size() const {
    const QWidget *w = window();
    return w ? QSizeF(w->size()) : QSizeF();
}

void QtWindowManager::center() {
    QWidget *w = require();
    QRect frame = w->frameGeometry();
    // A hidden window may not have its frame geometry yet, so the widget's own size stands in for
    // it.
    if (frame.size() == QSize(0, 0) || !w->isVisible()) frame.setSize(w->size());
    std::optional<DisplayInfo> display;
    if (screens_) display = screens_->displayNearest(QRectF(w->geometry()).center());
    // Without screen information the window stays where it is.
    if (!display) return;
    const QRectF area = display->workArea;
    // In a work area of 1920 by 1040 at the origin, a frame of 800 by 600 goes to 560, 220. One
    // 2000 wide would start at -40, so the steps below hold it at the left and top edges, where
    // the title bar can be reached.
    QPointF topLeft = area.center() - QPointF(frame.width() / 2.0, frame.height() / 2.0);
    topLeft.setX(std::max(topLeft.x(), area.left()));
    topLeft.setY(std::max(topLeft.y(), area.top()));
    w->move(topLeft.toPoint());
}

// State changes without showing: a hidden window keeps waiting for its first frame.
void QtWindowManager::maximize() {
    QWidget *w = require();
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
}

void QtWindowManager::restore() {
    QWidget *w = require();
    // Only undoes minimising; a window that was also maximised stays maximised.
    if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

void QtWindowManager::show() { require()->show(); }

void QtWindowManager::hide() { require()->hide(); }

void QtWindowManager::focus() {
    QWidget *w = require();
    w->raise();
    w->activateWindow();
}

bool QtWindowManager::isMaximized() const {
    const QWidget *w = window();
    return w && w->isMaximized();
}

bool QtWindowManager::isMinimized() const {
    const QWidget *w = window();
    return w && w->isMinimized();
}

bool QtWindowManager::isVisible() const {
    const QWidget *w = window();
    return w && w->isVisible();
}

void QtWindowManager::setPreventClose(bool prevent) {
    require();
    preventClose_ = prevent;
}

void QtWindowManager::destroy() {
    QWidget *w = require();
    // Set before close(), because the close event passes through eventFilter() during that call;
    // the flag lets it through without asking the listeners.
    destroying_ = true;
    preventClose_ = false;
    // The host ends the program when its window closes.
    w->close();
}

void QtWindowManager::addListener(WindowListener *listener) {
    // Makes sure the event filter is installed, without which the listener would hear nothing;
    // throws if there is no window. Null and repeated listeners are ignored.
    require();
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void QtWindowManager::removeListener(WindowListener *listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void QtWindowManager::notify(void (WindowListener::*event)()) {
    // A listener may remove itself or others while being told.
    const auto snapshot = listeners_;
    for (WindowListener *listener : snapshot) {
        // Checked again before each call, so a listener removed by an earlier one in the same
        // round is skipped. One added during the round waits for the next event.
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) (listener->*event)();
    }
}

bool QtWindowManager::eventFilter(QObject *watched, QEvent *event) {
    if (watched != watched_) return false;
    switch (event->type()) {
    case QEvent::Close:
        if (destroying_) return false;
        // Listeners are told before preventClose_ is read, so one of them can still allow or block
        // this very close. When blocked, the event is both ignored and kept from the widget.
        notify(&WindowListener::onWindowClose);
        if (preventClose_) {
            event->ignore();
            return true;
        }
        return false;
    case QEvent::WindowActivate: notify(&WindowListener::onWindowFocus); break;
    case QEvent::WindowDeactivate: notify(&WindowListener::onWindowBlur); break;
    case QEvent::Resize: notify(&WindowListener::onWindowResize); break;
    case QEvent::WindowStateChange: {
        const auto *change = static_cast<QWindowStateChangeEvent *>(event);
        // Only a change of the maximised flag counts: minimising a normal window calls neither
        // handler.
        const bool was = change->oldState() & Qt::WindowMaximized;
        const bool now = watched_->windowState() & Qt::WindowMaximized;
        if (!was && now) notify(&WindowListener::onWindowMaximize);
        if (was && !now) notify(&WindowListener::onWindowUnmaximize);
        break;
    }
    default: break;
    }
    return false;
}

void WindowManagerPlugin::registerWith(PluginRegistrar &registrar) {
    // Held weakly, so once the view is gone the lookup gives null and require() throws.
    QPointer<EngineView> view = registrar.view();
    manager = std::make_unique<QtWindowManager>([view]() -> QWidget * { return view ? view->window() : nullptr; },
                                                screens);
    // The cast selects the WindowManager base, whose address differs from that of the object,
    // since QObject is the first base.
    registrar.publish(QString::fromLatin1(WindowManager::kServiceName), static_cast<WindowManager *>(manager.get()));
}

} // namespace pevra
