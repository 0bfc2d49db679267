#pragma once
// The window manager over the host's top-level QWidget: operations and window events.

#include "core/platform/screen_info.h"
#include "core/platform/window_manager.h"
#include "engine/plugin_registry.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace pevra {

class QtWindowManager : public QObject, public WindowManager {
    Q_OBJECT
public:
    // The window is looked up at each call: the view reaches the host's window only once the
    // host places it there.
    QtWindowManager(std::function<QWidget *()> window, const ScreenInfo *screens, QObject *parent = nullptr);
    ~QtWindowManager() override;

    void ensureInitialized() override;
    void setMinimumSize(QSizeF size) override;
    void setSize(QSizeF size) override;
    [[nodiscard]] QSizeF size() const override;
    void center() override;
    void maximize() override;
    void restore() override;
    void show() override;
    void hide() override;
    void focus() override;
    [[nodiscard]] bool isMaximized() const override;
    [[nodiscard]] bool isMinimized() const override;
    [[nodiscard]] bool isVisible() const override;
    void setPreventClose(bool prevent) override;
    [[nodiscard]] bool isPreventClose() const override { return preventClose_; }
    void destroy() override;
    void addListener(WindowListener *listener) override;
    void removeListener(WindowListener *listener) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window() const;
    QWidget *require();
    void notify(void (WindowListener::*event)());

    std::function<QWidget *()> window_;
    const ScreenInfo *screens_;
    QPointer<QWidget> watched_;
    std::vector<WindowListener *> listeners_;
    bool preventClose_ = false;
    bool destroying_ = false;
};

class WindowManagerPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraWindowManagerPlugin";
    // Uses the screen information that an earlier plug-in published, when there is one.
    void registerWith(PluginRegistrar &registrar) override;
    std::unique_ptr<QtWindowManager> manager;
    ScreenInfo *screens = nullptr;
};

} // namespace pevra
