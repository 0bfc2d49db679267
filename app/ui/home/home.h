#pragma once
// The main window's one page: spinner while booting, the sign-in screen while signed out,
// else rail, chat-list sidebar and conversation pane laid out by the window's width.

#include "core/controller/pevra_controller.h"
#include "ui/home/login.h"
#include "ui/home/sidebar.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;

namespace pevra {

class ChatWallpaper;
class EmojiPreferences;
class GButton;
class Spinner;

// Screens of other families the home window opens; each is optional.
struct HomeHooks {
    std::function<void(bool contactsOnly, QString initialQuery)> showPeople;
    std::function<void()> showCallHistory;
    std::function<void()> showCapability;
    std::function<void(const Person &)> showProfile;
    std::function<void(bool light)> showSettings;
    std::function<void()> showMessageSearch;
    std::function<void(QString ownerId)> openStories;
    std::function<void()> composeStory;
    LoginHooks login;
    // Builds the conversation view for the selected chat; without it a plain pane stands in.
    std::function<QWidget *(const Chat &chat, bool compact, QWidget *parent)> chatView;
};

struct HomeLayout {
    static constexpr int kOneColumnBelow = 761;
    static constexpr int kRailFrom = 1100;
    static constexpr int kRail = 76;
    static constexpr int kSidebarWithRail = 344;
    static constexpr int kSidebar = 285;
    bool oneColumn = false;
    bool rail = false;
    int sidebarWidth = 0; // 0 = no sidebar
    static HomeLayout forWidth(int width, bool chatSelected);
};

class PevraHome : public QWidget {
    Q_OBJECT
public:
    PevraHome(PevraController *controller, bool light, std::function<void(bool)> onTheme, HomeHooks hooks = {},
              EmojiPreferences *prefs = nullptr, QWidget *parent = nullptr);

    void setLight(bool light);
    [[nodiscard]] bool light() const { return light_; }
    // The identity of the open conversation view: chat id, ":" and the anchor or "latest".
    [[nodiscard]] QString chatKey() const { return chatKey_; }
    [[nodiscard]] Sidebar *sidebar() const { return sidebar_; }
    void navigate(const QString &key);

public slots:
    void rebuild();

protected:
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildRail();
    QWidget *buildWelcome();
    void place();

    QPointer<PevraController> controller_;
    bool light_;
    std::function<void(bool)> onTheme_;
    HomeHooks hooks_;
    QPointer<EmojiPreferences> prefs_;
    AvatarImages *images_ = nullptr;

    ChatWallpaper *wallpaper_ = nullptr;
    QWidget *banner_ = nullptr;
    QLabel *bannerText_ = nullptr;
    QWidget *spinner_ = nullptr;
    // Under the spinner while the start waits for an unreachable server.
    QLabel *bootConnection_ = nullptr;
    QPointer<LoginScreen> login_;
    QWidget *rail_ = nullptr;
    Avatar *railAvatar_ = nullptr;
    Sidebar *sidebar_ = nullptr;
    QWidget *welcome_ = nullptr;
    QPointer<QWidget> chatView_;
    QString chatKey_;
};

} // namespace pevra
