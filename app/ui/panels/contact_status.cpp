/*
 * Sends the requests that block, unblock or remove a person, and builds the dialog that lists the
 * blocked ones. The public actions start detached coroutines whose exceptions are forwarded to the
 * controller's report. The controller and the widgets can be destroyed while a request is awaited,
 * so they are held as QPointer and tested after the await before they are used. A successful
 * change is followed by a refresh of the chats.
 */
#include "ui/panels/contact_status.h"

#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

constexpr int kBlockedBox = 400;

// A failure can arrive after the controller is gone; the error is then dropped.
void reportTo(const QPointer<PevraController> &controller, const std::exception_ptr &error) {
    if (controller) controller->report(error);
}

// Blocking and unblocking post to the same address, and only the flag tells them apart. The user
// is a QJsonValue so that unblocking can send back the id just as the list delivered it.
QJsonObject blockBody(const QJsonValue &user, bool blocked) {
    QJsonObject body;
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("blocked"), blocked);
    return body;
}

// The arguments are taken by value because the coroutine outlives the call that started it. An
// exception from either request skips the refresh and the snack.
QCoro::Task<void> applyStatus(QPointer<QWidget> anchor, QPointer<PevraController> c, Person person,
                              bool block) {
    if (!c) co_return;
    if (block) {
        co_await c->api()->request(QStringLiteral("/api/blocked"), QJsonValue(blockBody(person.id(), true)),
                                   QStringLiteral("POST"));
    } else {
        co_await c->api()->request(contactPath(person.id()), std::nullopt, QStringLiteral("DELETE"));
    }
    if (!c) co_return;
    co_await c->refreshChats();
    // Shown last, so the message appears only after both the change and the refresh have gone
    // through.
    if (anchor)
        showSnack(anchor,
                  block ? QStringLiteral("Пользователь заблокирован") : QStringLiteral("Контакт удалён"));
}

QCoro::Task<void> unblock(QPointer<PevraController> c, QJsonValue id, QPointer<QWidget> tile,
                          QPointer<QWidget> column) {
    if (!c) co_return;
    co_await c->api()->request(QStringLiteral("/api/blocked"), QJsonValue(blockBody(id, false)),
                               QStringLiteral("POST"));
    // Taken off the list as soon as the server accepted; the list is not reloaded.
    if (tile) {
        // deleteLater() waits for the event loop, so hiding is what takes the row out of the
        // layout now.
        tile->hide();
        tile->deleteLater();
    }
    // The tile hidden above is still a child until its deferred deletion, so a count of one means
    // no other row is left. With two rows the first removal counts 2 and keeps the label hidden.
    if (column && column->findChildren<QWidget *>(QStringLiteral("blocked-tile")).size() <= 1) {
        QLabel *empty = column->findChild<QLabel *>(QStringLiteral("blocked-empty"));
        if (empty) empty->show();
    }
    if (!c) co_return;
    co_await c->refreshChats();
}

QCoro::Task<void> loadBlocked(QPointer<QWidget> anchor, QPointer<PevraController> c,
                              QPointer<AvatarImages> images) {
    if (!c) co_return;
    const QJsonObject response = co_await c->api()->request(QStringLiteral("/api/blocked"));
    // The dialog is built only after the response, so a failed load opens nothing. Without the
    // anchor there is no window to show it over.
    if (!anchor || !c) co_return;
    const QList<QJsonObject> users = objects(response.value(QStringLiteral("users")));

    QScrollArea *scroll = panelScroll();
    scroll->setObjectName(QStringLiteral("blocked-list"));
    scroll->setFixedSize(kBlockedBox, kBlockedBox);
    auto *column = new QWidget;
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    QLabel *empty =
        plainLabel(QStringLiteral("Нет заблокированных пользователей"), column, QStringLiteral("muted"));
    empty->setObjectName(QStringLiteral("blocked-empty"));
    empty->setAlignment(Qt::AlignCenter);
    empty->setMinimumHeight(kBlockedBox - 20);
    // The label is created even when there are rows, because unblock() finds it by name and shows
    // it when the last row goes.
    empty->setVisible(users.isEmpty());
    v->addWidget(empty);
    for (const QJsonObject &user : users) {
        const Person person(user);
        auto *tile = new QWidget(column);
        tile->setObjectName(QStringLiteral("blocked-tile"));
        tile->setProperty("personId", person.id());
        auto *h = new QHBoxLayout(tile);
        h->setContentsMargins(4, 6, 4, 6);
        h->setSpacing(12);
        h->addWidget(new Avatar(person, images, 38, false, tile));
        QLabel *name = plainLabel(person.name(), tile);
        name->setWordWrap(false);
        h->addWidget(name, 1);
        auto *button = new QPushButton(QStringLiteral("Разблокировать"), tile);
        button->setObjectName(QStringLiteral("unblock"));
        button->setProperty("flat", true);
        button->setCursor(Qt::PointingHandCursor);
        const QJsonValue id = user.value(QStringLiteral("id"));
        // The button is the context object, so the connection ends with its row. Tile and column
        // are weak pointers because the dialog may close before the reply comes.
        QObject::connect(button, &QPushButton::clicked, button,
                         [c, id, tile = QPointer<QWidget>(tile), col = QPointer<QWidget>(column)] {
                             detach(unblock(c, id, tile, col), [c](std::exception_ptr e) { reportTo(c, e); });
                         });
        h->addWidget(button);
        v->addWidget(tile);
    }
    // Takes up the spare height so that a short list stays at the top.
    v->addStretch(1);
    scroll->setWidget(column);
    // The extra 44 covers FormDialog's side margins of 22 each, so the 400 wide list fits in a 444
    // wide dialog.
    auto *dialog = new FormDialog(anchor, QStringLiteral("Заблокированные"), scroll, kBlockedBox + 44);
    dialog->setObjectName(QStringLiteral("blocked-dialog"));
    const QPointer<FormDialog> guard(dialog);
    dialog->addButton(QStringLiteral("close"), QStringLiteral("Закрыть"), false, [guard] {
        if (guard) guard->finish();
    });
}

} // namespace

QString contactPath(const QString &userId) {
    return QStringLiteral("/api/contacts/") + pathSegment(userId);
}

void changeContactStatus(QWidget *anchor, PevraController *controller, const Person &person, bool block) {
    const QString title = block
                              ? QStringLiteral("Заблокировать ") + person.name() + u'?'
                              : QStringLiteral("Удалить ") + person.name() + QStringLiteral(" из контактов?");
    const QString text =
        block ? QStringLiteral(
                    "Пользователь не сможет писать и звонить вам. Разблокировать его можно в настройках.")
              : QStringLiteral(
                    "Переписка останется. Правила приватности для контактов перестанут действовать.");
    // The question can stay open after the caller returns, so widget and controller are held
    // weakly and the person is captured as a copy. Nothing is sent unless the answer is yes.
    const QPointer<QWidget> guard(anchor);
    const QPointer<PevraController> owner(controller);
    confirm(anchor, title, text, block ? QStringLiteral("Заблокировать") : QStringLiteral("Удалить"),
            [guard, owner, person, block](bool yes) {
                if (!yes) return;
                detach(applyStatus(guard, owner, person, block),
                       [owner](std::exception_ptr e) { reportTo(owner, e); });
            });
}

void showBlockedPeople(QWidget *anchor, PevraController *controller, AvatarImages *images) {
    const QPointer<PevraController> owner(controller);
    detach(loadBlocked(QPointer<QWidget>(anchor), owner, QPointer<AvatarImages>(images)),
           [owner](std::exception_ptr e) { reportTo(owner, e); });
}

} // namespace pevra
