#pragma once
// The main window: hosts the engine's view as its only content, stays hidden until the first
// frame, keeps the title bar dark or light, and answers the window channel.

#include "engine/engine.h"
#include "host/portal_color_scheme.h"
#include "host/window_channel.h"

#include <QWidget>

#include <memory>
#include <optional>

namespace pevra {

inline constexpr const char *kMainWindowProperty = "Pevra.Native.MainWindow";

class HostWindow : public QWidget {
    Q_OBJECT
public:
    HostWindow();
    ~HostWindow() override;

    // Creates the window (hidden) and the engine; false when the engine, its module or the
    // view cannot be made. Origin and size are logical pixels.
    bool create(const EngineProject &project, const QString &title, QPoint origin, QSize size);

    [[nodiscard]] Engine *engine() const { return engine_.get(); }
    [[nodiscard]] bool hasShownFirstFrame() const { return firstFrameShown_; }
    // The colour last asked for (the window system may have refused it).
    [[nodiscard]] std::optional<bool> darkTitleBar() const { return dark_; }
    void setDarkTitleBarColour(bool dark);

    // A second start asks for the window: show it, un-minimise it and bring it to the front.
    void restoreAndRaise();

signals:
    void closed();
    void startFailed();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private:
    void beforeDestroy();

    std::unique_ptr<Engine> engine_;
    std::unique_ptr<WindowChannel> channel_;
    std::unique_ptr<PortalColorScheme> portal_;
    std::optional<bool> dark_;
    bool firstFrameShown_ = false;
};

} // namespace pevra
