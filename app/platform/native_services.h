#pragma once
// The desktop shell around the main window: geometry kept across runs, the tray icon and its
// menu, closing to the tray, the orderly quit, the theme choice, the call-lifecycle channel,
// system notifications for new messages and opening a chat from one.

#include "core/api/ordered_chain.h"
#include "core/api/server_event.h"
#include "core/controller/pevra_controller.h"
#include "core/platform/notifier.h"
#include "core/platform/tray.h"
#include "core/platform/window_manager.h"
#include "engine/method_channel.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace pevra {


inline constexpr const char *kTrayNotice = "Системный трей недоступен. Закрытие окна завершит приложение.";
inline constexpr const char *kNotifierNotice =
    "Не удалось подключить системные уведомления. Проверьте настройки Windows/Android.";
inline constexpr int kSeenLimit = 500;

// Clamps of the stored window size, in logical pixels.
struct WindowGeometry {
    static constexpr double kMinWidth = 760, kMaxWidth = 2560, kMinHeight = 560, kMaxHeight = 1600;
    static constexpr double kDefaultWidth = 1280, kDefaultHeight = 800;
    [[nodiscard]] static QSizeF clamp(double width, double height);
};

// A chat id a notification may carry: 36 lower-case hex digits and hyphens, whole value.
[[nodiscard]] bool validChatPayload(const QString &payload);

class NativeServices : public QObject, public WindowListener {
    Q_OBJECT
public:
    struct Platform {
        WindowManager *window = nullptr;
        Notifier *notifier = nullptr; // none: notifications are unavailable
        Tray *tray = nullptr;         // none: no tray
        Messenger *messenger = nullptr;
        QString settingsFile; // empty: the user's own preferences store
        QString trayIcon;
        // The desktop's notification settings program and its arguments; empty leaves the
        // hook unset.
        QStringList notificationSettings;
    };

    NativeServices(PevraController *controller, Platform platform, QObject *parent = nullptr);
    ~NativeServices() override;

    QCoro::Task<void> initialize();
    QCoro::Task<void> saveTheme(bool light);
    void showWindow();
    QCoro::Task<void> quit();
    void disposeTray();
    void dispose();
    QCoro::Task<void> openChat(QString payload);
    QCoro::Task<void> enableNotifications(bool on);

    // The navigator: the widget dialogs open over; none while there is no window content.
    void setNavigator(std::function<QWidget *()> navigator) { navigator_ = std::move(navigator); }
    [[nodiscard]] QWidget *navigatorContext() const { return navigator_ ? navigator_() : nullptr; }

    [[nodiscard]] bool light() const { return light_; }
    [[nodiscard]] bool windowFocused() const { return windowFocused_; }
    [[nodiscard]] bool trayActive() const { return trayActive_; }
    [[nodiscard]] bool toastsReady() const { return toastsReady_; }
    [[nodiscard]] bool quitting() const { return quitting_; }
    [[nodiscard]] const QJsonObject &notificationPreferences() const { return preferences_; }
    [[nodiscard]] PevraController *controller() const { return controller_; }

    void onWindowClose() override;
    void onWindowFocus() override;
    void onWindowBlur() override;
    void onWindowResize() override;
    void onWindowMaximize() override;
    void onWindowUnmaximize() override;

    QCoro::Task<void> _saveGeometry();
    QCoro::Task<void> _event(ServerEvent event);
    void _accountChanged();

signals:
    // The quit sequence has destroyed the window.
    void quitDone();

private:
    [[nodiscard]] std::unique_ptr<QSettings> settings() const;
    QCoro::Task<void> _closeWindow();
    QCoro::Task<bool> _confirmQuit();
    QCoro::Task<void> _fetchPreferences(int generation);
    void _startNotifier();
    void _setCloseToTray(bool on);
    void _withdrawRead();

    QPointer<PevraController> controller_;
    Platform platform_;
    std::vector<qint64> seenOrder_;
    QSet<qint64> seen_;
    // Chats with a notification up, and whether the list has shown them unread since.
    QHash<QString, bool> shownChats_;
    std::function<QWidget *()> navigator_;
    QMetaObject::Connection events_;
    QMetaObject::Connection accountListener_;
    QTimer resizeTimer_;
    QJsonObject preferences_;
    bool toastsReady_ = false;
    bool trayActive_ = false;
    bool windowFocused_ = true;
    bool quitting_ = false;
    bool light_ = false;
    bool listening_ = false;
    std::optional<QString> lastAccount_;
    std::optional<QString> pendingChat_;
    int accountGeneration_ = 0;
    OrderedChain eventChain_;
    std::unique_ptr<MethodChannel> callChannel_;
};

} // namespace pevra
