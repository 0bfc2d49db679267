/*
 * Builds the profile view, the call history and the wallet notice, and starts the requests behind
 * their buttons. The profile opens at once from the person given, whereas the history is fetched
 * first and its panel opens when the answer is in. Requests run as detached coroutines holding
 * weak pointers, which they test again after a wait before using them. Their failures reach the
 * controller through reporter(). Calling back refreshes the chats and looks the conversation up by
 * id, since a history entry carries just that id.
 */
#include "ui/panels/profile_panel.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/contact_status.h"
#include "ui/panels/panel_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

// A tile of the profile: the value above, what it is below.
QWidget *infoTile(const QString &title, const QString &subtitle, bool selectable, QWidget *parent) {
    auto *tile = new QWidget(parent);
    tile->setObjectName(QStringLiteral("profile-info"));
    tile->setProperty("subtitle", subtitle);
    auto *v = new QVBoxLayout(tile);
    v->setContentsMargins(18, 8, 18, 8);
    v->setSpacing(2);
    QLabel *value = plainLabel(title, tile, {}, 15);
    value->setObjectName(QStringLiteral("profile-info-value"));
    if (selectable) value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(value);
    v->addWidget(plainLabel(subtitle, tile, QStringLiteral("muted"), 12));
    return tile;
}

// A tappable row with an icon in the accent colour.
class ActionTile : public TapTile {
public:
    ActionTile(const QString &key, const QString &icon, const QString &title, std::function<void()> onTap,
               QWidget *parent)
        : TapTile(std::move(onTap), parent) {
        setObjectName(QStringLiteral("profile-action"));
        setProperty("key", key);
        setMinimumHeight(46);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(18, 6, 18, 6);
        h->setSpacing(14);
        h->addWidget(new GIcon(icon, 22, PevraColors::of(this).accent(), 1.8, this));
        h->addWidget(plainLabel(title, this), 1);
    }
};

// The anchor merely decides whether the notice appears: with the profile closed, the contact is
// still added and the chats are refreshed. A failed request throws past both the refresh and the
// notice.
QCoro::Task<void> addContact(QPointer<QWidget> anchor, QPointer<PevraController> c, Person person) {
    if (!c) co_return;
    co_await c->api()->request(contactPath(person.id()), QJsonValue(QJsonObject()), QStringLiteral("POST"));
    if (!c) co_return;
    co_await c->refreshChats();
    if (anchor) showSnack(anchor, QStringLiteral("Контакт добавлен"));
}

// Makes the failure handler for detach(). The controller is held weakly, so an error arriving
// after its end is dropped.
std::function<void(std::exception_ptr)> reporter(QPointer<PevraController> c) {
    return [c](std::exception_ptr e) {
        if (c) c->report(e);
    };
}

QWidget *historyTile(const QJsonObject &entry, const PanelContext &context, QWidget *parent) {
    const Person peer(object(entry.value(QStringLiteral("peer"))));
    const bool video = flag(entry.value(QStringLiteral("video")));
    const qint64 time = number(entry.value(QStringLiteral("time")));
    auto *tile = new QWidget(parent);
    tile->setObjectName(QStringLiteral("call-entry"));
    auto *h = new QHBoxLayout(tile);
    h->setContentsMargins(14, 8, 10, 8);
    h->setSpacing(12);
    h->addWidget(new Avatar(peer, context.images, 42, false, tile));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    QLabel *name = plainLabel(peer.name(), tile, {}, 0, true);
    name->setWordWrap(false);
    texts->addWidget(name);
    QLabel *sub = plainLabel(callSubtitle(entry), tile, QStringLiteral("muted"), 12);
    sub->setObjectName(QStringLiteral("call-subtitle"));
    texts->addWidget(sub);
    texts->addWidget(plainLabel(dateLabel(time) + u' ' + clock(time), tile, QStringLiteral("muted"), 12));
    h->addLayout(texts, 1);
    // The handler copies the context and the entry, because a tap comes long after the references
    // passed in have ended. The icon and callBack() read the same flag, so a video call is
    // returned as a video call.
    auto *call =
        new GButton(video ? QStringLiteral("video") : QStringLiteral("phone"), QStringLiteral("Позвонить"),
                    [context, entry] { detach(callBack(context, entry), reporter(context.controller)); });
    call->setParent(tile);
    call->setObjectName(QStringLiteral("call-back"));
    h->addWidget(call);
    return tile;
}

// The context is a value because showCallHistory() returns at the first wait, while the coroutine
// still needs it afterwards.
QCoro::Task<void> loadHistory(QPointer<QWidget> anchor, PanelContext context) {
    const QPointer<PevraController> c = context.controller;
    if (!c) co_return;
    const QJsonObject response = co_await c->api()->request(QStringLiteral("/api/calls/history"));
    // Tested before the column is made: without an anchor there is no place to open the panel, and
    // the parentless column would have no owner.
    if (!anchor) co_return;
    const QList<QJsonObject> entries = objects(response.value(QStringLiteral("calls")));
    auto *column = new QWidget;
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 6, 0, 10);
    v->setSpacing(0);
    if (entries.isEmpty()) {
        QLabel *empty = plainLabel(QStringLiteral("Звонков пока нет"), column, QStringLiteral("muted"));
        empty->setObjectName(QStringLiteral("calls-empty"));
        empty->setAlignment(Qt::AlignCenter);
        // The message takes the stretch itself and so stands in the middle of the free height; a
        // filled list has the stretch below it and stays at the top.
        v->addWidget(empty, 1);
    } else {
        for (const QJsonObject &entry : entries)
            v->addWidget(historyTile(entry, context, column));
        v->addStretch(1);
    }
    QScrollArea *scroll = panelScroll(column);
    scroll->setObjectName(QStringLiteral("call-history"));
    panel(anchor, QStringLiteral("Звонки"), scroll);
}

} // namespace

QString callDuration(qint64 seconds) {
    // Negative input counts as 0 and gives "0:00". 75 gives "1:15" and 3725 gives "62:05": seconds
    // are padded to two digits, minutes are not.
    seconds = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString callSubtitle(const QJsonObject &entry) {
    // An outgoing call of 75 seconds reads "↗ Исходящий · 1:15". Any duration below 1, negative
    // ones included, counts as not connected.
    const qint64 duration = number(entry.value(QStringLiteral("duration")));
    return (flag(entry.value(QStringLiteral("outgoing"))) ? QStringLiteral("↗ Исходящий")
                                                          : QStringLiteral("↙ Входящий")) +
           QStringLiteral(" · ") + (duration < 1 ? QStringLiteral("Без соединения") : callDuration(duration));
}

QString phoneText(const Person &person) {
    // The raw value is inspected because its JSON type decides the way: the number 12345 is
    // converted to "12345", anything else is left to text().
    const QJsonValue phone = person.raw().value(QStringLiteral("phone"));
    if (phone.isDouble()) return QString::number(number(phone));
    return text(phone);
}

// Details with an empty value get no tile. The order of the addWidget() calls is the order on
// screen, which puts the phone below the actions.
PanelFrame *showProfile(QWidget *anchor, const PanelContext &context, const Person &person) {
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("profile-panel"));
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 18, 0, 18);
    v->setSpacing(4);
    v->addWidget(new Avatar(person, context.images, 96, false, column), 0, Qt::AlignHCenter);
    v->addSpacing(8);
    QLabel *name = plainLabel(person.name(), column, {}, 20, true);
    name->setObjectName(QStringLiteral("profile-name"));
    name->setAlignment(Qt::AlignHCenter);
    v->addWidget(name);
    QLabel *presence = plainLabel(lastActivity(person), column, QStringLiteral("muted"));
    presence->setAlignment(Qt::AlignHCenter);
    v->addWidget(presence);
    v->addSpacing(10);
    if (!person.username().isEmpty())
        v->addWidget(infoTile(QStringLiteral("@") + person.username(), QStringLiteral("Имя пользователя"),
                              true, column));
    if (!person.status().isEmpty())
        v->addWidget(infoTile(person.status(), QStringLiteral("Статус"), false, column));
    if (!person.bio().isEmpty()) v->addWidget(infoTile(person.bio(), QStringLiteral("О себе"), true, column));
    const PevraController *c = context.controller;
    // Compares ids, since person may be a separate copy of the own profile. Without a signed-in
    // user the result is false.
    const bool own = c && c->me() && c->me()->id() == person.id();
    // A group has no contact, block or secret chat of its own.
    const bool group = person.raw().value(QStringLiteral("group")).isObject();
    if (!own && !group) {
        const QPointer<PevraController> owner = context.controller;
        // The column is the anchor for what the tiles start; held weakly, it lets them notice that
        // the profile has been closed.
        const QPointer<QWidget> guard(column);
        v->addWidget(new ActionTile(
            QStringLiteral("add"), QStringLiteral("contacts"), QStringLiteral("Добавить в контакты"),
            [guard, owner, person] { detach(addContact(guard, owner, person), reporter(owner)); }, column));
        v->addWidget(new ActionTile(
            QStringLiteral("remove"), QStringLiteral("delete"), QStringLiteral("Удалить из контактов"),
            [guard, owner, person] {
                if (guard) changeContactStatus(guard, owner, person, false);
            },
            column));
        v->addWidget(new ActionTile(
            QStringLiteral("block"), QStringLiteral("mute"), QStringLiteral("Заблокировать"),
            [guard, owner, person] {
                if (guard) changeContactStatus(guard, owner, person, true);
            },
            column));
        if (context.screens.startSecretChat) {
            // A copy, because context is a reference and the tile outlives this call.
            const auto start = context.screens.startSecretChat;
            v->addWidget(new ActionTile(
                QStringLiteral("secret"), QStringLiteral("lock"), QStringLiteral("Начать секретный чат"),
                [start, person] { start(person); }, column));
        }
    }
    const QString phone = phoneText(person);
    if (!phone.isEmpty()) v->addWidget(infoTile(phone, QStringLiteral("Телефон"), true, column));
    v->addStretch(1);
    return panel(anchor, QStringLiteral("Профиль"), panelScroll(column));
}

void showCallHistory(QWidget *anchor, const PanelContext &context) {
    detach(loadHistory(QPointer<QWidget>(anchor), context), reporter(context.controller));
}

QCoro::Task<void> callBack(PanelContext context, QJsonObject entry) {
    const QPointer<PevraController> c = context.controller;
    if (!c) co_return;
    // The refresh comes before the lookup, so that the id is searched in the current list; a chat
    // that isn't found there ends in the 404 error.
    co_await c->refreshChats();
    if (!c) co_return;
    const std::optional<Chat> chat = chatById(c, text(entry.value(QStringLiteral("chat"))));
    if (!chat) throw ApiError(404, QStringLiteral("Переписка недоступна"));
    if (!context.screens.startCall) throw ApiError(0, QStringLiteral("Звонки пока недоступны в этой сборке"));
    const bool video = flag(entry.value(QStringLiteral("video")));
    // Both errors above are thrown before a call begins. The wait then lasts as long as the task
    // of startCall, and a failure in it passes on to whoever runs this coroutine.
    auto call = context.screens.startCall(*chat, video);
    co_await std::move(call);
}

void showCapability(QWidget *anchor) {
    QLabel *text =
        plainLabel(QStringLiteral("Кошелёк пока не перенесён в нативный клиент. Здесь нельзя создавать или "
                                  "импортировать ключи, показывать баланс и выполнять переводы. Кошелёк на "
                                  "сайте не изменён."),
                   nullptr);
    text->setObjectName(QStringLiteral("wallet-text"));
    text->setTextFormat(Qt::RichText); // fixed text of our own, only for the line height
    // The plain text is read back from the label, escaped and then wrapped, which leaves the div
    // as the only markup.
    text->setText(QStringLiteral("<div style=\"line-height:160%\">") + text->text().toHtmlEscaped() +
                  QStringLiteral("</div>"));
    auto *dialog = new LayerDialog(anchor, QStringLiteral("Кошелёк"), text,
                                   {{QStringLiteral("ok"), QStringLiteral("Понятно"), true}}, {});
    dialog->setObjectName(QStringLiteral("wallet-dialog"));
}

} // namespace pevra
