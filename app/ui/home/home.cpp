/*
 * Builds the main window from its parts and keeps them in step with the controller's state. The
 * controller's changed signal runs rebuild(), which creates or deletes the login screen, rail,
 * sidebar, welcome pane and conversation view, and then calls place() to position them. A resize
 * runs place() alone, since it changes no state. User actions leave through navigate() and the
 * hooks. The rail, welcome pane and sidebar exist together while someone is signed in, and place()
 * relies on that by testing the sidebar pointer alone.
 */
#include "ui/home/home.h"

#include "core/api/pevra_api.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/wallpaper.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pevra {

namespace {

// The key is what navigate() receives and also ends the button's object name; the label is the
// visible text under the icon.
struct RailEntry {
    QString key, icon, label;
};

const QList<RailEntry> kRailTop = {{QStringLiteral("chats"), QStringLiteral("chat"), QStringLiteral("Чаты")},
                                   {QStringLiteral("contacts"), QStringLiteral("contacts"), QStringLiteral("Контакты")},
                                   {QStringLiteral("calls"), QStringLiteral("phone"), QStringLiteral("Звонки")},
                                   {QStringLiteral("wallet"), QStringLiteral("wallet"), QStringLiteral("Кошелёк")}};
const RailEntry kRailSettings{QStringLiteral("settings"), QStringLiteral("settings"), QStringLiteral("Настройки")};

// A background with a line at its right edge (the rail).
class RailPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const PevraColors c = PevraColors::of(this);
        // The palette is looked up on every paint, so this panel needs just a repaint after a
        // theme change, unlike the buttons on it.
        p.fillRect(rect(), c.rail());
        p.fillRect(QRect(width() - 1, 0, 1, height()), c.line());
    }
};

// The stand-in conversation pane until the conversation view is built in.
class ChatPane : public QWidget {
public:
    ChatPane(const Chat &chat, QWidget *parent) : QWidget(parent), chat_(chat) {
        setObjectName(QStringLiteral("chat-view"));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        ChatWallpaper::paintTiles(p, size(), PevraColors::of(this).light);
        p.setPen(PevraColors::of(this).text());
        p.drawText(rect().adjusted(0, 16, 0, 0), Qt::AlignHCenter | Qt::AlignTop, chat_.name());
    }

private:
    // Held by value, so the pane can repaint after the chat passed to the constructor is gone.
    Chat chat_;
};

class Banner : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), PevraColors::of(this).light ? QColor(0xFDE7EA) : QColor(0x4A1C24));
    }
};

} // namespace

// Depends on nothing but its arguments. The first test is strict: a width of exactly
// kOneColumnBelow already gives two columns, while exactly kRailFrom already gives the rail. In
// one column the sidebar takes the whole width, or 0 when a chat is selected, which tells place()
// to hide it.
HomeLayout HomeLayout::forWidth(int width, bool chatSelected) {
    HomeLayout l;
    l.oneColumn = width < kOneColumnBelow;
    l.rail = width >= kRailFrom;
    if (l.oneColumn)
        l.sidebarWidth = chatSelected ? 0 : width;
    else
        l.sidebarWidth = l.rail ? kSidebarWithRail : kSidebar;
    return l;
}

// A null controller is accepted: no avatar source is made, nothing is connected and rebuild()
// returns at once.
PevraHome::PevraHome(PevraController *controller, bool light, std::function<void(bool)> onTheme, HomeHooks hooks,
                     EmojiPreferences *prefs, QWidget *parent)
    : QWidget(parent), controller_(controller), light_(light), onTheme_(std::move(onTheme)),
      hooks_(std::move(hooks)), prefs_(prefs) {
    setObjectName(QStringLiteral("home"));
    setAutoFillBackground(true);
    if (controller && controller->api()) {
        // The two callbacks hold a guarded pointer, so a call made after the API object is
        // destroyed yields an empty URL and no headers.
        QPointer<PevraApi> api = controller->api();
        images_ = new AvatarImages(
            [api](const QString &id) { return api ? QUrl(api->mediaUrl(id)) : QUrl(); },
            [api] { return api ? api->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>{}; }, this);
    }
    wallpaper_ = new ChatWallpaper(this);
    wallpaper_->setObjectName(QStringLiteral("window-wallpaper"));

    banner_ = new Banner(this);
    banner_->setObjectName(QStringLiteral("error-banner"));
    auto *bannerLayout = new QHBoxLayout(banner_);
    bannerLayout->setContentsMargins(14, 4, 6, 4);
    bannerLayout->addWidget(new GIcon(QStringLiteral("info"), 20, QColor(0xD9475A), 1.8, banner_));
    bannerText_ = new QLabel(banner_);
    bannerText_->setObjectName(QStringLiteral("error-text"));
    // Plain text keeps markup characters in an error message from being interpreted as formatting.
    bannerText_->setTextFormat(Qt::PlainText);
    // Wrapping makes the banner's height depend on its width, which is why place() asks for
    // heightForWidth().
    bannerText_->setWordWrap(true);
    bannerLayout->addWidget(bannerText_, 1);
    // The click does not hide the banner itself; rebuild() hides it once the controller reports no
    // error.
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] {
        if (controller_)
            controller_->dismissError();
    });
    close->setObjectName(QStringLiteral("error-close"));
    bannerLayout->addWidget(close);

    auto *spinnerBox = new QWidget(this);
    spinnerBox->setObjectName(QStringLiteral("boot-spinner"));
    auto *sl = new QVBoxLayout(spinnerBox);
    sl->setAlignment(Qt::AlignCenter);
    sl->addWidget(new Spinner(40, spinnerBox), 0, Qt::AlignHCenter);
    bootConnection_ = new QLabel(spinnerBox);
    bootConnection_->setObjectName(QStringLiteral("boot-connection"));
    bootConnection_->setProperty("role", "muted");
    bootConnection_->setTextFormat(Qt::PlainText);
    bootConnection_->setAlignment(Qt::AlignCenter);
    sl->addWidget(bootConnection_);
    spinner_ = spinnerBox;

    if (controller)
        connect(controller, &PevraController::changed, this, &PevraHome::rebuild);
    // The signal reports later changes, so the state that already holds at construction is picked
    // up by this direct call.
    rebuild();
}

void PevraHome::setLight(bool light) {
    light_ = light;
    // Widgets with cached drawings rebuild with the new colours.
    delete rail_;
    // The pointers must be null before rebuild(), which creates a part only where its pointer is
    // null. The avatar is a child of the rail and goes with it; rebuild() makes the new rail
    // before it touches the avatar. The conversation view stays, as its key has not changed.
    rail_ = nullptr;
    delete welcome_;
    welcome_ = nullptr;
    delete sidebar_;
    sidebar_ = nullptr;
    rebuild();
}

// Colours are taken once here and fixed into the icons and style sheets, so a theme change needs a
// new rail. The avatar starts with an empty person, which rebuild() fills in right after.
QWidget *PevraHome::buildRail() {
    auto *rail = new RailPanel(this);
    rail->setObjectName(QStringLiteral("rail"));
    const PevraColors c = PevraColors::of(this);
    auto *v = new QVBoxLayout(rail);
    // The right margin is one pixel wider than the left to make up for the line that RailPanel
    // paints in its last column.
    v->setContentsMargins(4, 14, 5, 14);
    v->setSpacing(6);
    auto *mark = new QWidget(rail);
    auto *ml = new QVBoxLayout(mark);
    ml->setContentsMargins(0, 0, 0, 10);
    ml->setSpacing(2);
    ml->addWidget(new GIcon(QStringLiteral("brand"), 30, c.accent(), 1.8, mark), 0, Qt::AlignHCenter);
    auto *name = new QLabel(QStringLiteral("ПЕВРА"), mark);
    QFont nf = name->font();
    nf.setPixelSize(11);
    nf.setWeight(QFont::Bold);
    name->setFont(nf);
    name->setStyleSheet(QStringLiteral("color: %1;").arg(c.accent().name()));
    ml->addWidget(name, 0, Qt::AlignHCenter);
    v->addWidget(mark);
    auto item = [&](const RailEntry &e) {
        auto *b = new QToolButton(rail);
        b->setObjectName(QStringLiteral("rail-") + e.key);
        b->setText(e.label);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        const bool current = e.key == QLatin1String("chats");
        const QColor color = current ? c.accent() : c.muted();
        b->setIcon(QIcon(QPixmap::fromImage(GIcon::image(e.icon, 24, color, 1.8, 2.0))));
        b->setIconSize(QSize(24, 24));
        b->setFixedSize(64, 60);
        b->setCursor(Qt::PointingHandCursor);
        // Backgrounds are written as #AARRGGBB so that a translucent selection or hover colour
        // keeps its alpha. The current entry uses the same colour for rest and hover, so it does
        // not change under the pointer.
        b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 14px;"
                                        " font-size: 11px; }"
                                        "QToolButton:hover { background: %3; }")
                             .arg(color.name(), current ? c.selection().name(QColor::HexArgb) : QStringLiteral("transparent"),
                                  (current ? c.selection() : c.hover()).name(QColor::HexArgb)));
        // The key is captured by copy because the handler outlives both the entry reference and
        // this function's locals.
        connect(b, &QToolButton::clicked, this, [this, key = e.key] { navigate(key); });
        v->addWidget(b, 0, Qt::AlignHCenter);
    };
    for (const RailEntry &e : kRailTop)
        item(e);
    // The stretch takes the spare height and pushes settings, the theme button and the avatar to
    // the bottom.
    v->addStretch(1);
    item(kRailSettings);
    // Requests the opposite theme; light_ itself changes when setLight() is called.
    auto *theme = new GButton(QStringLiteral("sun"), QStringLiteral("Сменить тему"), [this] {
        if (onTheme_)
            onTheme_(!light_);
    });
    theme->setParent(rail);
    theme->setObjectName(QStringLiteral("theme-toggle"));
    v->addWidget(theme, 0, Qt::AlignHCenter);
    railAvatar_ = new Avatar(Person(), images_, 40, false, rail);
    railAvatar_->setObjectName(QStringLiteral("rail-avatar"));
    railAvatar_->setCursor(Qt::PointingHandCursor);
    // Routes the avatar's mouse events through eventFilter(), which turns a button release into
    // opening the settings.
    railAvatar_->installEventFilter(this);
    v->addWidget(railAvatar_, 0, Qt::AlignHCenter);
    return rail;
}

// The brand icon's accent colour is fixed at build time, so setLight() replaces this pane as well.
QWidget *PevraHome::buildWelcome() {
    auto *pane = new ChatWallpaper(this);
    pane->setObjectName(QStringLiteral("welcome"));
    auto *v = new QVBoxLayout(pane);
    v->setAlignment(Qt::AlignCenter);
    v->setSpacing(14);
    auto *glass = new Glass(28, 18, std::nullopt, pane);
    glass->setFixedSize(96, 96);
    auto *gl = new QVBoxLayout(glass);
    gl->setAlignment(Qt::AlignCenter);
    gl->addWidget(new GIcon(QStringLiteral("brand"), 48, PevraColors::of(this).accent(), 1.8, glass));
    v->addWidget(glass, 0, Qt::AlignHCenter);
    auto *title = new QLabel(QStringLiteral("ПЕВРА"), pane);
    QFont tf = title->font();
    tf.setPixelSize(34);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    v->addWidget(title, 0, Qt::AlignHCenter);
    auto *hint = new QLabel(QStringLiteral("Выберите переписку или начните общение"), pane);
    hint->setProperty("role", "muted");
    hint->setAlignment(Qt::AlignCenter);
    v->addWidget(hint, 0, Qt::AlignHCenter);
    auto *start = new QPushButton(QStringLiteral("Новое сообщение"), pane);
    start->setObjectName(QStringLiteral("welcome-new-message"));
    start->setProperty("filled", true);
    start->setCursor(Qt::PointingHandCursor);
    connect(start, &QPushButton::clicked, this, [this] {
        if (hooks_.showPeople)
            hooks_.showPeople(false, QString());
    });
    v->addWidget(start, 0, Qt::AlignHCenter);
    return pane;
}

// Shared by the rail buttons, the sidebar's callback and the avatar. A key without a branch, such
// as "chats", does nothing, and neither does an entry whose hook is not set.
void PevraHome::navigate(const QString &key) {
    if (key == QLatin1String("contacts")) {
        if (hooks_.showPeople)
            hooks_.showPeople(true, QString());
    } else if (key == QLatin1String("calls")) {
        if (hooks_.showCallHistory)
            hooks_.showCallHistory();
    } else if (key == QLatin1String("wallet")) {
        if (hooks_.showCapability)
            hooks_.showCapability();
    } else if (key == QLatin1String("settings")) {
        if (hooks_.showSettings)
            hooks_.showSettings(light_);
    }
}

// Can run on any change, however often: it compares the wanted state with the widgets that exist
// and touches what differs. There are three states: booting, signed out and signed in.
void PevraHome::rebuild() {
    if (!controller_)
        return;
    const std::optional<QString> &error = controller_->error();
    banner_->setVisible(error.has_value());
    if (error)
        bannerText_->setText(*error);
    const bool booting = controller_->booting();
    // A known user still counts as not signed in while booting, so the spinner is not mixed with
    // the main view. This test also guarantees that me() has a value where it is dereferenced
    // below.
    const bool signedIn = !booting && controller_->me().has_value();
    spinner_->setVisible(booting);
    // A start that waits for the server says how the connection stands.
    const ConnectionState connection = controller_->connection();
    bootConnection_->setVisible(booting && connection != ConnectionState::offline);
    bootConnection_->setText(sidebar::connectionText(connection));

    if (!booting && !signedIn) {
        // An existing login screen is kept through further changes, so it is not replaced while
        // someone is typing in it. A child added to a visible parent stays hidden until show().
        if (!login_) {
            login_ = new LoginScreen(controller_, hooks_.login, this);
            login_->show();
        }
    } else if (login_) {
        // Deletion is deferred because the sign-in that led here may have come from this screen's
        // own handler; hiding takes it off the display at once.
        login_->deleteLater();
        login_->hide();
        login_ = nullptr;
    }

    if (signedIn) {
        if (!sidebar_) {
            SidebarHooks sh;
            sh.showPeople = [this](QString q) {
                if (hooks_.showPeople)
                    hooks_.showPeople(false, q);
            };
            sh.showMessageSearch = hooks_.showMessageSearch;
            sh.openStories = hooks_.openStories;
            sh.composeStory = hooks_.composeStory;
            sidebar_ = new Sidebar(controller_, [this](QString key) { navigate(key); }, false, sh, prefs_, images_, this);
        }
        if (!rail_)
            rail_ = buildRail();
        if (!welcome_)
            welcome_ = buildWelcome();
        // Set on every rebuild, not just with a new rail, so a changed profile reaches the avatar.
        railAvatar_->setPerson(*controller_->me());
        // The conversation view lives as long as its key.
        const auto &selected = controller_->selected();
        QString key;
        if (selected) {
            const auto anchor = controller_->historyAnchor();
            // The history anchor is part of the key, so a jump within one chat also makes a new
            // view. Chat "a1" gives "a1:latest" without an anchor and "a1:250" with anchor 250.
            key = selected->id() + u':' + (anchor ? QString::number(*anchor) : QStringLiteral("latest"));
        }
        if (key != chatKey_) {
            // The old view may be the one whose action led here: it goes once the event is over.
            if (chatView_) {
                chatView_->hide();
                chatView_->deleteLater();
            }
            chatView_ = nullptr;
            // Stored before the new view is created, so a nested rebuild() during creation finds
            // the key unchanged and does not make a second view.
            chatKey_ = key;
            if (selected) {
                const bool compact = width() < HomeLayout::kOneColumnBelow;
                // The compact argument is a starting value that place() keeps current through the
                // "compact" property. A hook, when set, must return a widget, as the result is
                // used at once. Without a hook the plain ChatPane takes its place.
                chatView_ = hooks_.chatView ? hooks_.chatView(*selected, compact, this) : new ChatPane(*selected, this);
                chatView_->setProperty("chatKey", key);
                chatView_->show();
            }
        }
    } else {
        // Looping over the addresses lets each pointer be cleared as its widget goes. Deleting
        // null is harmless, so this may run repeatedly while signed out.
        for (QWidget **w : {&rail_, &welcome_}) {
            delete *w;
            *w = nullptr;
        }
        delete sidebar_;
        sidebar_ = nullptr;
        if (chatView_) {
            chatView_->hide();
            chatView_->deleteLater();
        }
        chatView_ = nullptr;
        // Without this, signing in again with the same chat selected would match the old key and
        // leave the pane without a view.
        chatKey_.clear();
    }
    place();
}

bool PevraHome::eventFilter(QObject *watched, QEvent *event) {
    if (watched == railAvatar_ && event->type() == QEvent::MouseButtonRelease)
        navigate(QStringLiteral("settings"));
    // The event is passed on and not consumed, so the avatar still handles the release itself.
    return QWidget::eventFilter(watched, event);
}

void PevraHome::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

// Positions everything by hand from the top down and then left to right: banner, then rail,
// sidebar and pane in the space below it. It creates nothing, so it is cheap enough for every
// resize.
void PevraHome::place() {
    const int w = width();
    int top = 0;
    if (banner_->isVisible()) {
        // heightForWidth() gives -1 when a layout has no width-dependent height; the size hint
        // then serves instead.
        const int bh = banner_->heightForWidth(w) > 0 ? banner_->heightForWidth(w) : banner_->sizeHint().height();
        banner_->setGeometry(0, 0, w, bh);
        top = bh;
    }
    // The area below the banner. In a window 700 high with a 40 high banner it starts at 40 and is
    // 660 high.
    const QRect main(0, top, w, height() - top);
    spinner_->setGeometry(main);
    if (login_)
        login_->setGeometry(main);
    const bool signedIn = sidebar_ != nullptr;
    const bool selected = signedIn && chatView_;
    const HomeLayout layout = HomeLayout::forWidth(w, selected);
    wallpaper_->setVisible(signedIn && selected && layout.oneColumn);
    wallpaper_->setGeometry(rect());
    wallpaper_->lower();
    if (!signedIn)
        return;
    // x is the left edge of the next column. With the rail and two columns, the sidebar starts at
    // kRail and the pane at kRail + kSidebarWithRail. A hidden part adds nothing, so an open chat
    // in one column without the rail starts at 0 and fills the width.
    int x = 0;
    rail_->setVisible(layout.rail);
    if (layout.rail) {
        rail_->setGeometry(x, top, HomeLayout::kRail, main.height());
        x += HomeLayout::kRail;
    }
    sidebar_->setVisible(layout.sidebarWidth > 0);
    sidebar_->setCompact(!layout.rail);
    if (layout.sidebarWidth > 0) {
        sidebar_->setGeometry(x, top, layout.sidebarWidth, main.height());
        x += layout.sidebarWidth;
    }
    const QRect pane(x, top, w - x, main.height());
    // The pane is missing in just one case: one column with no chat, where the sidebar has the
    // full width. Otherwise it holds the chat if there is one, or else the welcome pane.
    const bool paneShown = !(layout.oneColumn && !selected);
    welcome_->setVisible(paneShown && !selected);
    if (chatView_) {
        // The view follows the layout in force without being re-created.
        chatView_->setProperty("compact", layout.oneColumn);
        chatView_->setVisible(paneShown);
        chatView_->setGeometry(pane);
    }
    if (paneShown && !selected)
        welcome_->setGeometry(pane);
    // Widgets created later stack above earlier siblings, so the banner has to be raised again
    // after a login screen or conversation view is added.
    banner_->raise();
}

} // namespace pevra
