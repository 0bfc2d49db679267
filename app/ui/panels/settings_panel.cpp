/*
 * Shows the settings list with its appearance and notification sub-panels and carries out the
 * taps. settingsRows() decides which rows exist, build() makes widgets of them, and a tapped row's
 * key goes to activate(), which opens the matching screen. The controller's changed signal leads
 * to rebuild(), which does nothing while signature() equals the one stored at the last build. A
 * theme choice takes another way: AppearancePanel applies it and calls setLight(), which builds
 * without comparing. The frame has to be set once the panel is open, as the about and logout rows
 * close it.
 */
#include "ui/panels/settings_panel.h"

#include "core/controller/pevra_controller.h"
#include "ui/about/about_dialog.h"
#include "ui/about/join_link.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/contact_status.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/profile_editor.h"

#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace pevra {

namespace {

// A column for the list; put into its scroll area once filled, so that it shows whole at once.
QWidget *listColumn() {
    // The layout has to stay a QVBoxLayout: the build() methods cast it to that type without a
    // check.
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("panel-column"));
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(14, 14, 14, 18);
    v->setSpacing(14);
    return column;
}

QWidget *caption(const QString &text, QWidget *parent) {
    QLabel *label = plainLabel(text, parent, QStringLiteral("muted"), 12, true);
    label->setContentsMargins(14, 4, 0, 0);
    return label;
}

// Runs a hook of the desktop services; its failure goes to the error banner.
void runHook(PevraController *controller, const std::function<void()> &hook) {
    try {
        // An empty hook counts as done. Exceptions are stopped here because the callers are
        // handlers run by Qt, which doesn't support exceptions thrown through its signal delivery.
        if (hook) hook();
    } catch (const std::exception &e) {
        if (controller) controller->report(e);
    }
}

// A clickable own avatar in the profile header.
class TapAvatar : public Avatar {
public:
    TapAvatar(const Person &person, AvatarImages *images, std::function<void()> onTap, QWidget *parent)
        : Avatar(person, images, 88, false, parent), onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The event isn't passed on to Avatar and stays accepted, as mouse events are by default,
        // so the click doesn't travel to the parent widget.
        if (event->button() == Qt::LeftButton && onTap_) onTap_();
    }

private:
    std::function<void()> onTap_;
};

// The appearance sub-panel: two rows with the check on the theme chosen.
class AppearancePanel : public QWidget {
public:
    AppearancePanel(QPointer<SettingsPanel> settings, std::function<void(bool)> onTheme, bool light)
        : settings_(std::move(settings)), onTheme_(std::move(onTheme)), light_(light) {
        setObjectName(QStringLiteral("appearance-panel"));
        scroll_ = panelScroll(nullptr, this);
        auto *v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(scroll_);
        build();
    }

    void choose(bool light) {
        light_ = light;
        // The look first, so that both lists rebuild in its colours.
        if (onTheme_) onTheme_(light);
        // Rebuilds the settings list although the controller hasn't changed. The own rows follow
        // last, which moves the check.
        if (settings_) settings_->setLight(light);
        build();
    }

private:
    void build() {
        QWidget *column = listColumn();
        auto *v = static_cast<QVBoxLayout *>(column->layout());
        v->addWidget(caption(QStringLiteral("ЦВЕТОВАЯ ТЕМА"), column));
        // Gives the check for the current theme and a blank of the same 20 by 20 pixels for the
        // other, so that both rows keep the same trailing width. The rows ask with light_ and its
        // negation, so exactly one gets the check.
        const auto mark = [&](bool on) -> QWidget * {
            if (on) return new GIcon(QStringLiteral("checks"), 20, PevraColors::of(this).accent(), 2.0);
            auto *blank = new QWidget;
            blank->setFixedSize(20, 20);
            return blank;
        };
        auto *lightRow = new SettingsRow(
            QStringLiteral("sun"), QStringLiteral("Светлая"), QStringLiteral("blue"), {},
            [this] { choose(true); }, mark(light_));
        lightRow->setProperty("key", QStringLiteral("light"));
        auto *darkRow = new SettingsRow(
            QStringLiteral("moon"), QStringLiteral("Тёмная"), QStringLiteral("purple"), {},
            [this] { choose(false); }, mark(!light_));
        darkRow->setProperty("key", QStringLiteral("dark"));
        v->addWidget(new SettingsGroup({lightRow, darkRow}, column));
        v->addStretch(1);
        replaceContent(scroll_, column);
    }

    // Weak, because this panel doesn't own the list it was opened from; choose() skips it when it
    // is gone.
    QPointer<SettingsPanel> settings_;
    std::function<void(bool)> onTheme_;
    bool light_;
    QScrollArea *scroll_;
};

// The notifications sub-panel, rebuilt on every change of the controller.
class NotificationsPanel : public QWidget {
public:
    explicit NotificationsPanel(QPointer<PevraController> controller) : controller_(std::move(controller)) {
        setObjectName(QStringLiteral("notifications-panel"));
        scroll_ = panelScroll(nullptr, this);
        auto *v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(scroll_);
        // No signature is compared here, unlike in SettingsPanel, so a change made elsewhere also
        // brings the switch back in line with the controller's value.
        if (controller_) connect(controller_, &PevraController::changed, this, [this] { build(); });
        build();
    }

private:
    void build() {
        QWidget *column = listColumn();
        auto *v = static_cast<QVBoxLayout *>(column->layout());
        PevraController *c = controller_;
        if (!c) {
            replaceContent(scroll_, column);
            return;
        }
        QList<QWidget *> rows;
        if (c->onEnableNotifications()) {
            const QPointer<PevraController> owner(c);
            // The hook is looked up again when the switch is used, inside the function given to
            // runHook(), so that an exception from the hook reaches the report. The weak pointer
            // covers a controller that ends before the panel.
            auto *toggle = new ModelSwitch(c->notificationsEnabled(), [owner](bool on) {
                if (owner) runHook(owner, [&] { owner->onEnableNotifications()(on); });
            });
            toggle->setObjectName(QStringLiteral("notifications-switch"));
            auto *row = new QWidget;
            auto *h = new QHBoxLayout(row);
            h->setContentsMargins(14, 10, 12, 10);
            h->setSpacing(12);
            h->addWidget(new SettingTileIcon(QStringLiteral("bell"), QStringLiteral("red"), row), 0,
                         Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(plainLabel(QStringLiteral("Системные уведомления"), row));
            texts->addWidget(plainLabel(QStringLiteral("При работающем приложении, на Windows также в трее."),
                                        row, QStringLiteral("muted"), 12));
            h->addLayout(texts, 1);
            h->addWidget(toggle);
            rows << row;
        }
        if (c->onOpenSettings()) {
            const QPointer<PevraController> owner(c);
            rows << new SettingsRow(QStringLiteral("bell"), QStringLiteral("Разрешения в системе"),
                                    QStringLiteral("red"), {}, [owner] {
                                        if (owner) runHook(owner, owner->onOpenSettings());
                                    });
        }
        // Both hooks may be missing; then there is no group at all rather than an empty one.
        if (!rows.isEmpty()) v->addWidget(new SettingsGroup(rows, column));
        if (c->notice()) {
            QLabel *notice = plainLabel(*c->notice(), column, QStringLiteral("muted"));
            notice->setObjectName(QStringLiteral("notifications-notice"));
            v->addWidget(notice);
        }
        v->addStretch(1);
        replaceContent(scroll_, column);
    }

    QPointer<PevraController> controller_;
    QScrollArea *scroll_;
};

} // namespace

// Lists the rows in screen order. build() starts a new group where the number changes, so rows of
// one group must stay next to each other. A key added here also needs a branch in activate(),
// unless build() gives the row its own control as it does for tray.
QList<SettingsRowSpec> settingsRows(const PanelScreens &s, bool trayHook, bool updatesHook) {
    struct Candidate {
        SettingsRowSpec row;
        bool shown;
    };
    // A screen that isn't provided hides its row, so that no row leads nowhere. openStories
    // governs two of them, my-stories and story-archive.
    const QList<Candidate> all = {
        {{1, "photo", "camera", "Изменить фотографию", "blue"}, true},
        {{2, "privacy", "eye", "Приватность", "purple"}, bool(s.showPrivacy)},
        {{2, "device-login", "scan-line", "Войти на другом устройстве", "green"}, bool(s.approveDeviceLogin)},
        {{2, "devices", "monitor", "Подключённые устройства", "blue"}, bool(s.showDevices)},
        {{3, "appearance", "sun", "Оформление", "blue"}, true},
        {{3, "stickers", "smile", "Эмодзи и стикеры", "yellow"}, bool(s.showStickerManager)},
        {{4, "notifications", "bell", "Уведомления", "red"}, true},
        {{4, "my-stories", "circle-play", "Мои истории", "purple"}, bool(s.openStories)},
        {{4, "edit-profile", "user-round", "Редактировать профиль", "green"}, true},
        {{5, "security", "shield", "Безопасность аккаунта", "purple"}, bool(s.showAccountSecurity)},
        {{5, "blocked", "bell-off", "Заблокированные", "gray"}, true},
        {{5, "search", "search", "Поиск сообщений", "blue"}, bool(s.showMessageSearch)},
        {{5, "join", "users", "Вступить в группу по ссылке", "green"}, true},
        {{6, "publish-story", "square-pen", "Опубликовать историю", "purple"}, bool(s.composeStory)},
        {{6, "story-archive", "archive", "Архив историй", "blue"}, bool(s.openStories)},
        {{6, "hidden-stories", "eye", "Скрытые истории", "gray"}, bool(s.showHiddenStories)},
        {{7, "tray", "monitor", "Сворачивать в трей", "blue"}, trayHook},
        {{8, "updates", "download", "Проверить обновления", "blue"}, updatesHook},
        {{8, "about", "info", "О приложении", "blue"}, true},
        {{9, "logout", "log-out", "Выйти из аккаунта", "gray"}, true},
    };
    // With no optional screen and no hook, 8 rows in 6 groups remain: photo; appearance;
    // notifications and edit-profile; blocked and join; about; logout. Groups 2, 6 and 7 then
    // vanish whole.
    QList<SettingsRowSpec> rows;
    for (const Candidate &c : all) {
        if (c.shown) rows << c.row;
    }
    return rows;
}

SettingsPanel::SettingsPanel(PanelContext context, bool light, QWidget *parent)
    : QWidget(parent), context_(std::move(context)), light_(light) {
    setObjectName(QStringLiteral("settings-panel"));
    scroll_ = panelScroll(nullptr, this);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(scroll_);
    // Connected to rebuild() and not to build(), so that a change which leaves the signature equal
    // creates no widgets.
    if (context_.controller)
        connect(context_.controller, &PevraController::changed, this, &SettingsPanel::rebuild);
    build();
}

void SettingsPanel::setLight(bool light) {
    // Builds without comparing, since the colours read during a build have changed too. build()
    // stores the new signature, so the next changed signal doesn't repeat the work for the theme.
    light_ = light;
    build();
}

// Gathers the state whose change rebuilds the list. A controller value newly shown there must be
// added here, or its changes will go unnoticed. Without a controller the result is empty each
// time, so rebuild() finds no difference.
QString SettingsPanel::signature() const {
    const PevraController *c = context_.controller;
    if (!c) return {};
    QString s =
        c->me() ? QString::fromUtf8(QJsonDocument(c->me()->raw()).toJson(QJsonDocument::Compact)) : QString();
    // The flags are filled into this literal before it is appended, so a "%1" within the profile
    // JSON is left alone. Notifications on, closing to tray off, both hooks present and the light
    // theme give "|10111|".
    s += QStringLiteral("|%1%2%3%4%5|")
             .arg(c->notificationsEnabled())
             .arg(c->closeToTray())
             .arg(bool(c->onCloseToTray()))
             .arg(bool(c->onCheckUpdates()))
             .arg(light_);
    return s + c->notice().value_or(QString());
}

void SettingsPanel::rebuild() {
    // Only what the list shows; the stream's many other changes leave it alone.
    if (signature() != signature_) build();
}

void SettingsPanel::build() {
    signature_ = signature();
    // The whole column is replaced below, so the scroll position is read now and put back at the
    // end; otherwise a change could throw the reader back to the top.
    const int scrolled = scroll_->verticalScrollBar()->value();
    QWidget *column = listColumn();
    auto *v = static_cast<QVBoxLayout *>(column->layout());
    PevraController *c = context_.controller;
    if (c && c->me()) {
        const Person me = *c->me();
        auto *avatar = new TapAvatar(
            me, context_.images, [this] { editProfile(); }, column);
        avatar->setObjectName(QStringLiteral("settings-avatar"));
        v->addWidget(avatar, 0, Qt::AlignHCenter);
        QLabel *name = plainLabel(me.name(), column, {}, 20, true);
        name->setObjectName(QStringLiteral("settings-name"));
        name->setAlignment(Qt::AlignHCenter);
        v->addWidget(name);
        QLabel *login = plainLabel(QStringLiteral("@") + me.username(), column, QStringLiteral("muted"));
        login->setAlignment(Qt::AlignHCenter);
        v->addWidget(login);
    }
    const QList<SettingsRowSpec> specs =
        settingsRows(context_.screens, c && c->onCloseToTray(), c && c->onCheckUpdates());
    QList<QWidget *> rows;
    for (int i = 0; i < specs.size(); ++i) {
        const SettingsRowSpec &spec = specs[i];
        QString value;
        QWidget *trailing = nullptr;
        // The key is copied into the handler because specs is gone by the time of a tap. The
        // branches below adjust the value, the trailing widget or the tap for three special rows.
        std::function<void()> tap = [this, key = spec.key] { activate(key); };
        if (spec.key == QLatin1String("appearance")) {
            value = light_ ? QStringLiteral("Светлое") : QStringLiteral("Тёмное");
        } else if (spec.key == QLatin1String("tray")) {
            const QPointer<PevraController> owner(c);
            // c isn't null here, because the tray row is listed only when the controller exists
            // and has the hook.
            auto *toggle = new ModelSwitch(c->closeToTray(), [owner](bool on) {
                if (owner) runHook(owner, [&] { owner->onCloseToTray()(on); });
            });
            toggle->setObjectName(QStringLiteral("tray-switch"));
            trailing = toggle;
            // The switch does the work, so the row gets no tap, and activate() has no branch for
            // this key.
            tap = {};
        } else if (spec.key == QLatin1String("logout")) {
            trailing = new QWidget; // no chevron
            trailing->setFixedSize(0, 0);
        }
        auto *row = new SettingsRow(spec.icon, spec.title, spec.tone, value, tap, trailing);
        row->setProperty("key", spec.key);
        rows << row;
        // Looks ahead to close a group at the last row or before a different number: rows numbered
        // 4, 4, 5 give a group of two and a group of one. The size is tested first, which keeps
        // specs[i + 1] in range.
        if (i + 1 == specs.size() || specs[i + 1].group != spec.group) {
            auto *group = new SettingsGroup(rows, column);
            group->setProperty("group", spec.group);
            v->addWidget(group);
            rows.clear();
        }
    }
    QLabel *footer = plainLabel(QStringLiteral("ПЕВРА · 0.4.1"), column, QStringLiteral("muted"));
    footer->setAlignment(Qt::AlignHCenter);
    v->addWidget(footer);
    v->addStretch(1);
    replaceContent(scroll_, column);
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// Keys are those of settingsRows(); an unknown one does nothing. Optional screens are tested again
// before the call, because calling an empty std::function throws.
void SettingsPanel::activate(const QString &key) {
    PevraController *c = context_.controller;
    const PanelScreens &s = context_.screens;
    const auto call = [](const std::function<void()> &screen) {
        if (screen) screen();
    };
    if (key == QLatin1String("photo") || key == QLatin1String("edit-profile")) {
        editProfile();
    } else if (key == QLatin1String("privacy")) {
        call(s.showPrivacy);
    } else if (key == QLatin1String("device-login")) {
        call(s.approveDeviceLogin);
    } else if (key == QLatin1String("devices")) {
        call(s.showDevices);
    } else if (key == QLatin1String("appearance")) {
        openAppearance();
    } else if (key == QLatin1String("stickers")) {
        call(s.showStickerManager);
    } else if (key == QLatin1String("notifications")) {
        openNotifications();
    } else if (key == QLatin1String("my-stories")) {
        // Two rows share this function: here it gets the own id, empty when signed out, with
        // false, while story-archive passes an empty id with true.
        if (s.openStories) s.openStories(c && c->me() ? c->me()->id() : QString(), false);
    } else if (key == QLatin1String("security")) {
        call(s.showAccountSecurity);
    } else if (key == QLatin1String("blocked")) {
        showBlockedPeople(this, c, context_.images);
    } else if (key == QLatin1String("search")) {
        call(s.showMessageSearch);
    } else if (key == QLatin1String("join")) {
        joinGroupByLink(this, c);
    } else if (key == QLatin1String("publish-story")) {
        call(s.composeStory);
    } else if (key == QLatin1String("story-archive")) {
        if (s.openStories) s.openStories(QString(), true);
    } else if (key == QLatin1String("hidden-stories")) {
        call(s.showHiddenStories);
    } else if (key == QLatin1String("updates")) {
        if (c) runHook(c, c->onCheckUpdates());
    } else if (key == QLatin1String("about")) {
        const QPointer<PanelFrame> frame = frame_;
        // The answer may come after the settings have closed, so the frame is held weakly. Only
        // true closes it; false and no value leave the settings open.
        showPevraAbout(this, c, [frame](std::optional<bool> opened) {
            if (opened.value_or(false) && frame) frame->closePanel();
        });
    } else if (key == QLatin1String("logout")) {
        confirmLogout();
    }
}

void SettingsPanel::editProfile() {
    // The qualifier is needed because the member of the same name hides the free function. No
    // chooseFile is passed, so the editor opens its own file dialog.
    pevra::editProfile(this, context_.controller, context_.images);
}

void SettingsPanel::openAppearance() {
    auto *body = new AppearancePanel(QPointer<SettingsPanel>(this), context_.onTheme, light_);
    panel(this, QStringLiteral("Оформление"), body);
}

void SettingsPanel::openNotifications() {
    panel(this, QStringLiteral("Уведомления"), new NotificationsPanel(context_.controller));
}

void SettingsPanel::confirmLogout() {
    const QPointer<SettingsPanel> self(this);
    confirm(this, QStringLiteral("Выйти из ПЕВРА?"),
            QStringLiteral("Черновики этого приложения будут очищены. Сообщения на сервере сохранятся."),
            QStringLiteral("Выйти"), [self](bool yes) {
                // The panel or its controller may be gone by the time the question is answered;
                // then a yes has no effect either.
                if (!yes || !self || !self->context_.controller) return;
                // This lambda must not capture anything: it is destroyed when the callback
                // returns, while the coroutine may still be waiting for logout(). Parameters are
                // copied into the coroutine and stay valid.
                const auto run = [](QPointer<SettingsPanel> panel,
                                    QPointer<PevraController> c) -> QCoro::Task<void> {
                    co_await c->logout();
                    // Reached only when logout() hasn't thrown, so a failed logout leaves the
                    // settings open.
                    if (panel && panel->frame_) panel->frame_->closePanel();
                };
                detach(run(self, self->context_.controller));
            });
}

PanelFrame *showSettings(QWidget *anchor, const PanelContext &context, bool light) {
    auto *body = new SettingsPanel(context, light);
    PanelFrame *frame = panel(anchor, QStringLiteral("Настройки"), body);
    // Can't come earlier, as the frame is the result of opening the panel around body.
    body->setFrame(frame);
    return frame;
}

} // namespace pevra
