// Single-message actions, chat settings, people and the own profile. None of them catches its
// failures: the calling screen hands them to report().

#include "core/api/client_id.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/controller_internal.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"

#include <QJsonArray>
#include <QPointer>

namespace pevra {

using namespace controller_detail;

namespace {

// Message 42 gives /api/messages/42; react() adds /reaction to it.
QString messagePath(const Message &message) {
    return QStringLiteral("/api/messages/") + QString::number(message.id());
}

QList<Person> people(const QJsonObject &response) {
    QList<Person> out;
    for (const QJsonObject &user : objects(response.value(QStringLiteral("users")))) {
        out.append(Person(user));
    }
    return out;
}

} // namespace

// The server's copy of the message is merged, not the text passed in. A failed request throws
// before the merge, so the list keeps the old text.
QCoro::Task<void> PevraController::edit(Message message, QString body) {
    // The controller may be destroyed while the request is pending. self is then null, and it has
    // to be tested before any member is touched.
    QPointer<PevraController> self(this);
    // Taken before the wait, so that _current() can reject an answer which belongs to an earlier
    // account.
    const int generation = accountGeneration_;
    QJsonObject changes;
    changes.insert(QStringLiteral("body"), body);
    const QJsonObject response =
        co_await api_->request(messagePath(message), QJsonValue(changes), QStringLiteral("PATCH"));
    if (self && _current(generation)) {
        _mergeEventMessage(object(response.value(QStringLiteral("message"))));
    }
}

// As in edit(), the message in the answer goes through the same merge as a message event, so the
// two can arrive in either order.
QCoro::Task<void> PevraController::react(Message message, QString emoji) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    QJsonObject reaction;
    reaction.insert(QStringLiteral("emoji"), emoji);
    const QJsonObject response = co_await api_->request(
        messagePath(message) + QStringLiteral("/reaction"), QJsonValue(reaction), QStringLiteral("POST"));
    if (self && _current(generation)) {
        _mergeEventMessage(object(response.value(QStringLiteral("message"))));
    }
}

// The row goes only after the server has agreed; a failed request leaves the list as it was.
QCoro::Task<void> PevraController::deleteMessage(Message message, bool everyone) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    const qint64 id = message.id();
    QJsonObject body;
    body.insert(QStringLiteral("ids"), QJsonArray{id});
    body.insert(QStringLiteral("everyone"), everyone);
    co_await api_->request(QStringLiteral("/api/messages/delete"), QJsonValue(body), QStringLiteral("POST"));
    if (!self || !_current(generation)) {
        co_return;
    }
    // Looked up with find() because _list() would create an empty entry for a chat that was never
    // loaded.
    if (auto it = chatMessages_.find(message.chatId()); it != chatMessages_.end()) {
        it->removeIds({id});
    }
    _emit();
    _scheduleRefresh();
}

// Nothing of the controller is used after the wait, so no guard pointer is needed. The forwarded
// copies are not merged here.
QCoro::Task<void> PevraController::forward(Message message, Chat chat) {
    QJsonObject body;
    body.insert(QStringLiteral("ids"), QJsonArray{message.id()});
    body.insert(QStringLiteral("chats"), QJsonArray{chat.id()});
    body.insert(QStringLiteral("clientId"), newClientId());
    co_await api_->request(QStringLiteral("/api/messages/forward"), QJsonValue(body), QStringLiteral("POST"));
}

QCoro::Task<void> PevraController::pinMessage(QString chatId, std::optional<qint64> messageId) {
    QPointer<PevraController> self(this);
    QJsonObject body;
    // Without a message id the key is still sent, with an explicit null.
    body.insert(QStringLiteral("messageId"), messageId ? QJsonValue(*messageId) : QJsonValue(QJsonValue::Null));
    co_await api_->request(QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/pin"),
                           QJsonValue(body), QStringLiteral("POST"));
    if (!self) {
        co_return;
    }
    // pinned_ is not changed from the request; loadPin() reads the pin back. It swallows its own
    // failures, so the caller hears only of a failed POST.
    co_await loadPin(chatId);
}

// The settings are not applied to the local chat. refreshChats() fetches the list after the PATCH,
// even when another refresh was already under way.
QCoro::Task<void> PevraController::chatSetting(Chat chat, QJsonObject settings) {
    QPointer<PevraController> self(this);
    co_await api_->request(QStringLiteral("/api/chats/") + pathSegment(chat.id()) + QStringLiteral("/settings"),
                           QJsonValue(settings), QStringLiteral("PATCH"));
    if (!self) {
        co_return;
    }
    co_await refreshChats();
}

QCoro::Task<void> PevraController::startChat(Person person) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    QJsonObject body;
    body.insert(QStringLiteral("peerId"), person.id());
    const QJsonObject response =
        co_await api_->request(QStringLiteral("/api/chats"), QJsonValue(body), QStringLiteral("POST"));
    if (!self || !_current(generation)) {
        co_return;
    }
    // The new chat has to be in chats_ before _findChat() can see it. If the refresh did not bring
    // it, nothing is selected.
    co_await refreshChats();
    if (!self || !_current(generation)) {
        co_return;
    }
    const QString id = text(response.value(QStringLiteral("id")));
    if (const Chat *chat = _findChat(id); chat && !id.isEmpty()) {
        // The pointer leads into chats_, which the next refresh replaces. select() takes its chat
        // by value, so the copy is made before anything can suspend.
        co_await select(*chat);
    }
}

// The result goes straight to the caller and no controller state changes, so there is no account
// check.
QCoro::Task<QList<Person>> PevraController::searchPeople(QString query) {
    const QJsonObject response =
        co_await api_->request(QStringLiteral("/api/users?q=") + queryValue(query));
    co_return people(response);
}

QCoro::Task<QList<Person>> PevraController::contacts() {
    const QJsonObject response = co_await api_->request(QStringLiteral("/api/contacts"));
    co_return people(response);
}

QCoro::Task<void> PevraController::saveProfile(QJsonObject changes) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    const QJsonObject response =
        co_await api_->request(QStringLiteral("/api/profile"), QJsonValue(changes), QStringLiteral("PATCH"));
    // Without me_ nobody is signed in, and a late answer must not bring a profile back.
    if (!self || !_current(generation) || !me_) {
        co_return;
    }
    me_ = Person(object(response.value(QStringLiteral("user"))));
    _emit();
}

bool PevraController::isTyping(const QString &chatId) const {
    // A chat without an entry counts as 0, so it is not typing. The end is exclusive: with an
    // entry of 5000 the answer is true at 4999 and false at 5000, even if _typingTick() has not
    // removed it yet.
    return typingUntil_.value(chatId, 0) > nowMs();
}

void PevraController::typing(const QString &) {}

} // namespace pevra
