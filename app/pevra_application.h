#pragma once
// The root user-interface object: the frame that holds the home page with the call layer
// above every screen, the theme switch, and the lifecycle hand-off to the controller.

#include "engine/method_channel.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>

namespace pevra {

class PevraController;

// The "pevra.light" preference (true = light theme), missing = dark.
class ThemeSetting {
public:
    static inline const QString kKey = QStringLiteral("pevra.light");
    // An empty file means the user's own preferences store.
    explicit ThemeSetting(QString settingsFile = {});
    [[nodiscard]] bool light() const;
    void save(bool light);

private:
    QString file_;
};

class PevraApplication : public QWidget {
    Q_OBJECT
public:
    // What the entry built, as the root object uses it. Every hook may be empty.
    struct Parts {
        std::function<void()> initialize;                    // the controller's start, not awaited
        std::function<QCoro::Task<void>()> resume;           // back in the foreground
        std::function<QCoro::Task<void>()> flushLocalState;  // leaving the foreground
        std::function<bool()> storedLight;                   // the theme restored at start
        std::function<void(bool)> saveTheme;                 // keeps and stores the switch
        // The home page, made inside the root so that it draws with the root's look from the
        // start, with the theme switch it hands to the rail and settings.
        std::function<QWidget *(bool light, std::function<void(bool)> onTheme, QWidget *parent)> home;
        std::function<QWidget *()> callLayer;                // the call overlay, when there is one
        Messenger *messenger = nullptr;                      // the channels to the host
        PevraController *controller = nullptr;               // what the screens read and drive
        std::shared_ptr<void> owned;                         // the object graph, released last
    };

    explicit PevraApplication(Parts parts, QWidget *parent = nullptr);
    ~PevraApplication() override;

    [[nodiscard]] bool light() const { return light_; }
    [[nodiscard]] PevraController *controller() const { return parts_.controller; }
    // The theme switch: the screens take the theme (themeChanged), it is stored, and the
    // host recolours the title bar.
    void setTheme(bool light);

    [[nodiscard]] QWidget *home() const { return home_; }
    // The layer above every screen and dialog, reserved for the call overlay.
    [[nodiscard]] QWidget *callLayer() const { return callLayer_; }

    void onLifecycleChanged(Qt::ApplicationState state);

signals:
    void themeChanged(bool light);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyLook(bool light);
    void build();
    void layoutLayers();
    // The call layer above every screen and layer, except those marked to stay above it.
    void raiseLayers();

    Parts parts_;
    Messenger fallbackMessenger_; // answers nothing: for a root made without a host
    MethodChannel windowChannel_;
    bool light_ = false;
    bool started_ = false;
    QPointer<QWidget> home_;
    QPointer<QWidget> callLayer_;
};

} // namespace pevra
