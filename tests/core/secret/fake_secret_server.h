/*
 * Answers secret-chat requests from memory, so clients can run without a network. A function from
 * requesterFor leads to handle, which records the request, waits while held, throws a matching
 * queued failure, and otherwise lets respondImpl read and change the chats and messages. respond
 * goes straight to that last step, so its calls are not recorded, held or failed. All users share
 * one state and are told apart only by the name bound into their requester, which lets several
 * clients talk through one server.
 */
#pragma once
// A scripted stand-in for the server's secret-chat area: it keeps each chat's state and both
// public keys, stores sealed messages (de-duplicated by sender and client id), and can hold
// requests until released or fail the next request of a path.

#include "core/api/api_error.h"
#include "core/secret/secret_chats.h"

#include <QCoro/QCoroSignal>
#include <QHash>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>

#include <optional>

namespace pevra::test {

// The body is the parsed form of text and is empty when the text is not a JSON object.
struct RecordedRequest {
    QString user;
    QString path;
    QJsonObject body;
    QString method;
    QByteArray text; // the body as sent
};

class FakeSecretServer : public QObject {
    Q_OBJECT
public:
    QHash<QString, QJsonObject> chats; // chat id -> the secret object
    // New ids come from the size of this list, so removing an entry would make a later id repeat.
    QList<QJsonObject> messages;
    QList<RecordedRequest> requests;
    // While set, requests wait until release().
    bool hold = false;
    // Fails the next request of the method whose path ends with the suffix.
    struct Failure {
        QString method;
        QString suffix;
        ApiError error;
    };
    // Searched from the oldest entry; the first match is used up, and entries that do not match
    // stay queued for later requests.
    QList<Failure> failures;
    void failNext(QString method, QString suffix, ApiError error) {
        failures.append({std::move(method), std::move(suffix), std::move(error)});
    }
    // A reply to the next send, in place of the stored message.
    std::optional<QJsonObject> sendReply;

    // The returned function keeps a plain pointer to this server, which must outlive it. A request
    // without a body is handled as empty bytes.
    SecretChats::Requester requesterFor(QString user) {
        return [this, user](QString path, std::optional<QByteArray> json, QString method) {
            return handle(user, std::move(path), json.value_or(QByteArray()), std::move(method));
        };
    }

    void release() {
        // Cleared before the signal, so a request made by a coroutine that resumes during the emit
        // is not held in turn.
        hold = false;
        emit released();
    }

    // Returns copies, which stay valid while further requests are recorded.
    [[nodiscard]] QList<RecordedRequest> requestsTo(const QString &suffix, const QString &method) const {
        QList<RecordedRequest> out;
        for (const RecordedRequest &r : requests)
            if (r.path.endsWith(suffix) && r.method == method)
                out.append(r);
        return out;
    }

    // The answer to one request of the user (ApiError for a refusal).
    QJsonObject respond(const QString &user, const QString &path, const QJsonObject &body, const QString &method);

signals:
    void released();

private:
    static QString chatOf(const QString &path) {
        // "/api/chats/<id>/secret" or "/api/chats/<id>/messages"
        const QString rest = path.mid(QStringLiteral("/api/chats/").size());
        // The id is cut out before it is decoded, so an encoded slash cannot be taken for a
        // separator: "/api/chats/a%2Fb/secret" gives "a%2Fb" and then "a/b".
        return QUrl::fromPercentEncoding(rest.left(rest.lastIndexOf(QLatin1Char('/'))).toUtf8());
    }

    // The parameters are taken by value because the coroutine can be suspended after the caller's
    // own strings are gone.
    QCoro::Task<QJsonObject> handle(QString user, QString path, QByteArray text, QString method) {
        const QJsonObject body = QJsonDocument::fromJson(text).object();
        // Recorded before the wait, so a test can see a held request while it is still unanswered.
        requests.append({user, path, body, method, text});
        if (hold) {
            auto releasedSignal = qCoro(this, &FakeSecretServer::released);
            co_await releasedSignal;
        }
        // Looked up after the wait, so a failure queued during the hold still applies. The throw
        // comes before respondImpl, so a failed request leaves the chats and messages unchanged.
        for (qsizetype i = 0; i < failures.size(); ++i) {
            if (failures[i].method == method && path.endsWith(failures[i].suffix)) {
                // Copied first, because removeAt destroys the entry that holds it.
                const ApiError error = failures[i].error;
                failures.removeAt(i);
                throw error;
            }
        }
        co_return respondImpl(user, path, body, method);
    }

    QJsonObject respondImpl(const QString &user, const QString &path, const QJsonObject &body, const QString &method) {
        if (path == QLatin1StringView("/api/secret-chats") && method == QLatin1StringView("POST")) {
            const QString id = body.value("id").toString();
            // Creating a chat again with the same key by the same initiator succeeds and changes
            // nothing, so a client can repeat a request whose answer it lost. Another key or
            // another user under that id gets a 409.
            if (chats.contains(id)) {
                const QJsonObject &known = chats[id];
                if (known.value("from_key") != body.value("publicKey") || known.value("initiator") != user)
                    throw ApiError(409, QStringLiteral("Чат уже существует"));
                return {};
            }
            chats.insert(id, QJsonObject{{"state", "pending"},
                                         {"initiator", user},
                                         {"peer", body.value("peerId")},
                                         {"from_key", body.value("publicKey")},
                                         {"timer", body.value("timer")}});
            return {};
        }
        const QString chat = chatOf(path);
        if (!chats.contains(chat))
            throw ApiError(404, QStringLiteral("Чат не найден"));
        // A reference into the hash, so the inserts below change the stored chat; a copy would
        // lose them.
        QJsonObject &secret = chats[chat];
        if (path.endsWith(QLatin1StringView("/secret")) && method == QLatin1StringView("GET")) {
            // The peer is removed from a copy, so the stored chat keeps it.
            QJsonObject shown = secret;
            shown.remove("peer");
            return {{"secret", shown}};
        }
        if (path.endsWith(QLatin1StringView("/secret"))) {
            const QString action = body.value("action").toString();
            if (action == QLatin1StringView("accept")) {
                // An invitation can be accepted once, as the state then leaves pending, and not by
                // the user who sent it.
                if (secret.value("state") != QLatin1StringView("pending") || secret.value("initiator") == user)
                    throw ApiError(409, QStringLiteral("Приглашение недоступно"));
                secret.insert("state", "active");
                secret.insert("to_key", body.value("publicKey"));
            } else if (action == QLatin1StringView("timer")) {
                secret.insert("timer", body.value("timer"));
            } else {
                secret.insert("state", "closed");
            }
            return {};
        }
        // A sealed message.
        if (sendReply) {
            // The scripted reply serves one send only, and that message is not stored, so sending
            // it again adds it as new.
            const QJsonObject reply = *sendReply;
            sendReply.reset();
            return reply;
        }
        // A repeated send returns the message stored first, with its original iv and cipher, even
        // if the new request carries others.
        for (const QJsonObject &m : std::as_const(messages))
            if (m.value("sender_id") == user && m.value("client_id") == body.value("clientId"))
                return {{"message", m}};
        // Both numbers follow from the list size, so runs are repeatable: the first message gets
        // id 1 and created_at 1000, the second 2 and 1001. The sealed content travels in meta, and
        // body stays empty.
        const QJsonObject message{{"id", messages.size() + 1},
                                  {"chat_id", chat},
                                  {"sender_id", user},
                                  {"client_id", body.value("clientId")},
                                  {"kind", "secret"},
                                  {"body", ""},
                                  {"created_at", 1000 + messages.size()},
                                  {"expires_at", 0},
                                  {"meta", QJsonObject{{"v", 1}, {"iv", body.value("iv")}, {"cipher", body.value("cipher")}}}};
        messages.append(message);
        return {{"message", message}};
    }
};

// Defined outside the class in a header, so it needs inline to be included in several source files
// without duplicate definitions.
inline QJsonObject FakeSecretServer::respond(const QString &user, const QString &path, const QJsonObject &body,
                                            const QString &method) {
    return respondImpl(user, path, body, method);
}

} // namespace pevra::test
