/*
 * Prepares an account with two chats and a settings file in a temporary directory, but builds the
 * desktop services only when a test calls start(). Tests therefore store settings and adjust the
 * fakes first, then start, then sign in. Window events go in through listener() and server events
 * through deliver(); results are read from the fakes, the settings file or the controller.
 */
#pragma once
// A signed-in controller against the scripted server with the desktop services over fakes of
// the window, tray and notification service.

#include "controller_fixture.h"
#include "desktop_fakes.h"

#include "core/notify/notification_policy.h"
#include "engine/messenger.h"
#include "platform/native_services.h"
#include "ui/kit/async.h"

#include <QPushButton>
#include <QSettings>

namespace pevra::test {

inline const QString kChatA = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString kChatB = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

class DesktopTest : public ControllerTest {
public:
    void SetUp() override {
        ControllerTest::SetUp();
        // The handler reads preferences when the request arrives, so a test can still assign them
        // after SetUp.
        server.route("GET", "/api/account/security", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ++securityFetches;
            ex->respondJson(200, QJsonObject{{"preferences", preferences}});
        });
        chatList = QJsonArray{chat(kChatA), chat(kChatB)};
        settingsFile = dir.file("prefs.ini");
    }
    void TearDown() override {
        // The services hold the raw controller pointer, so they go before the base fixture tears
        // down.
        services.reset();
        ControllerTest::TearDown();
    }

    void start() {
        NativeServices::Platform platform;
        platform.window = &window;
        // withTray is read here, so change it before start().
        platform.tray = withTray ? &tray : nullptr;
        platform.notifier = &notifier;
        platform.messenger = &messenger;
        platform.settingsFile = settingsFile;
        platform.trayIcon = QStringLiteral("/icons/pevra.ico");
        services = std::make_unique<NativeServices>(controller.get(), platform);
        services->setNavigator([this] { return static_cast<QWidget *>(&root); });
        await(services->initialize());
    }
    QVariant stored(const QString &key) const { return QSettings(settingsFile, QSettings::IniFormat).value(key); }
    // The local QSettings writes the file when it is destroyed on return, so services started
    // later find the value.
    void store(const QString &key, const QVariant &value) {
        QSettings s(settingsFile, QSettings::IniFormat);
        s.setValue(key, value);
    }
    // Usable only after start(): at(0) throws while no listener is registered.
    WindowListener &listener() { return *window.listeners.at(0); }
    QJsonObject message(qint64 id, const QString &chatId, const QString &sender = "p1") const {
        return QJsonObject{{"id", id}, {"chat_id", chatId}, {"sender_id", sender}, {"body", "Привет"}, {"kind", "text"}};
    }
    // A signed-in account whose notifications are on, with the preferences fetched.
    void signInWithNotifications() {
        store("pevra.notifications", true);
        start();
        signIn();
        // The counter rises before the reply has reached the client, so the wait also needs
        // push_enabled to read as not off.
        ASSERT_TRUE(waitUntil([&] { return securityFetches > 0 && !preferenceOff(services->notificationPreferences(), "push_enabled"); }));
    }
    void deliver(const QString &name, const QJsonObject &data) {
        emit controller->serverEvent(ServerEvent{name, data});
    }

    TempDir dir;
    QString settingsFile;
    FakeWindow window;
    FakeTray tray;
    FakeNotifier notifier;
    Messenger messenger;
    QWidget root;
    bool withTray = true;
    QJsonObject preferences;
    int securityFetches = 0;
    // Declared last, so it is destroyed before the fakes it points to.
    std::unique_ptr<NativeServices> services;
};

} // namespace pevra::test
