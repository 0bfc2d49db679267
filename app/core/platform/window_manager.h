#pragma once
// The main window as the app drives it. Sizes are logical pixels.

#include <QSizeF>

namespace pevra {

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The user asks to close the window. While close prevention is on, the window stays until
    // the app hides or destroys it.
    virtual void onWindowClose() {}
    virtual void onWindowFocus() {}
    virtual void onWindowBlur() {}
    virtual void onWindowResize() {}
    virtual void onWindowMaximize() {}
    virtual void onWindowUnmaximize() {}
};

class WindowManager {
public:
    static constexpr const char *kServiceName = "pevra.window_manager";
    virtual ~WindowManager() = default;

    // Throws std::runtime_error when there is no window to manage.
    virtual void ensureInitialized() = 0;
    virtual void setMinimumSize(QSizeF size) = 0;
    virtual void setSize(QSizeF size) = 0;
    [[nodiscard]] virtual QSizeF size() const = 0;
    // Centres the window on the work area of its screen.
    virtual void center() = 0;
    virtual void maximize() = 0;
    // Brings a minimised window back to the state it had before (maximised stays maximised).
    virtual void restore() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    [[nodiscard]] virtual bool isMaximized() const = 0;
    [[nodiscard]] virtual bool isMinimized() const = 0;
    [[nodiscard]] virtual bool isVisible() const = 0;
    virtual void setPreventClose(bool prevent) = 0;
    [[nodiscard]] virtual bool isPreventClose() const = 0;
    // Closes the window for good; the host then ends the program.
    virtual void destroy() = 0;

    virtual void addListener(WindowListener *listener) = 0;
    virtual void removeListener(WindowListener *listener) = 0;
};

} // namespace pevra
