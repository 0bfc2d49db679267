#pragma once
// A controller wired to a real PevraApi that talks to a scripted loopback server, with fakes for
// the call, sticker and secret-chat services.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace pevra {

// Reaches the controller's internals that tests and benchmarks drive directly.
struct ControllerProbe {
    static void event(PevraController &c, const QString &name, const QJsonObject &data = {}) {
        c._handleEvent(c.connectionGeneration_, ServerEvent{name, data});
    }
    // The pending back-off in milliseconds, or -1.
    static int reconnectDelayMs(const PevraController &c) {
        return c.reconnectTimer_.isActive() ? c.reconnectTimer_.interval() : -1;
    }
    static void fireReconnect(PevraController &c) {
        c.reconnectTimer_.stop();
        c._connect();
    }
    static qsizetype typingEntries(const PevraController &c) { return c.typingUntil_.size(); }
    static bool refreshScheduled(const PevraController &c) { return c.refreshTimer_.isActive(); }
    static const Outbox &outbox(const PevraController &c) { return c.outbox_; }
    static bool sending(const PevraController &c) { return !c.sending_.isEmpty(); }
    static bool loadingOlderAny(const PevraController &c) { return !c.loadingOlderChats_.isEmpty(); }
    static QHash<QString, qint64> lastRead(const PevraController &c) { return c.lastRead_; }
    static void mergeIntoChat(PevraController &c, const QString &chatId, const Message &m) {
        c._list(chatId).merge(m);
    }
};

namespace test {

using namespace std::chrono_literals;

class FakeCalls final : public CallService {
    Q_OBJECT
public:
    bool activeCall = false;
    QStringList log;
    [[nodiscard]] bool active() const override { return activeCall; }
    QCoro::Task<void> handle(ServerEvent event) override {
        log << QStringLiteral("handle ") + event.name;
        co_return;
    }
    QCoro::Task<void> reconnect() override {
        log << QStringLiteral("reconnect");
        co_return;
    }
    QCoro::Task<void> end() override {
        log << QStringLiteral("end");
        activeCall = false;
        co_return;
    }
    QCoro::Task<void> reset() override {
        log << QStringLiteral("reset");
        co_return;
    }
    void dispose() override { log << QStringLiteral("dispose"); }
};

class FakeStickers final : public StickerService {
    Q_OBJECT
public:
    QStringList log;
    QCoro::Task<void> refresh() override {
        log << QStringLiteral("refresh");
        co_return;
    }
    QCoro::Task<void> initializePreferences() override {
        log << QStringLiteral("initializePreferences");
        co_return;
    }
    void applyPreferences(const QJsonObject &prefs) override {
        log << QStringLiteral("applyPreferences ") + QString::fromUtf8(QJsonDocument(prefs).toJson(QJsonDocument::Compact));
    }
    void reset() override { log << QStringLiteral("reset"); }
    void dispose() override { log << QStringLiteral("dispose"); }
};

// Opens a secret message by copying its "meta" "plain" into the body.
class FakeSecrets final : public SecretChatService {
    Q_OBJECT
public:
    QSet<QString> readyChats;
    QStringList log;
    bool failOpen = false;
    // While set and not finished, decrypt waits for it.
    std::shared_ptr<Completion> decryptGate;
    qint64 nextId = 5000;

    QCoro::Task<void> initialize(QString ownerId) override {
        log << QStringLiteral("initialize ") + ownerId;
        co_return;
    }
    void reset() override { log << QStringLiteral("reset"); }
    void dispose() override { log << QStringLiteral("dispose"); }
    QCoro::Task<void> forget(QString chatId) override {
        log << QStringLiteral("forget ") + chatId;
        co_return;
    }
    QCoro::Task<QJsonObject> open(QString chatId) override {
        log << QStringLiteral("open ") + chatId;
        if (failOpen) {
            throw ApiError(403, QStringLiteral("Некорректный локальный ключ"));
        }
        co_return QJsonObject{};
    }
    [[nodiscard]] bool ready(const QString &chatId) const override { return readyChats.contains(chatId); }
    QCoro::Task<QList<Message>> decrypt(QList<Message> messages) override {
        co_return co_await decrypt(QString(), std::move(messages));
    }
    // An empty chat id takes each message for the chat it names.
    QCoro::Task<QList<Message>> decrypt(QString chatId, QList<Message> messages) override {
        if (auto gate = decryptGate) {
            co_await finished(gate);
        }
        QList<Message> out;
        for (const Message &m : messages) {
            if (m.kind() != QLatin1String("secret")) {
                out.append(m);
                continue;
            }
            QJsonObject raw = m.raw();
            if (!chatId.isEmpty() && raw.value(QStringLiteral("chat_id")).toString() != chatId) {
                raw.insert(QStringLiteral("body"), QStringLiteral("undecryptable"));
                raw.insert(QStringLiteral("decrypted"), false);
                out.append(Message(raw));
                continue;
            }
            raw.insert(QStringLiteral("body"), object(raw.value(QStringLiteral("meta"))).value(QStringLiteral("plain")));
            raw.insert(QStringLiteral("decrypted"), true);
            out.append(Message(raw));
        }
        co_return out;
    }
    QCoro::Task<QJsonObject> send(QString chatId, QString text) override {
        log << QStringLiteral("send ") + chatId + QLatin1Char(' ') + text;
        co_return QJsonObject{{QStringLiteral("id"), ++nextId},
                              {QStringLiteral("chat_id"), chatId},
                              {QStringLiteral("kind"), QStringLiteral("secret")},
                              {QStringLiteral("created_at"), QDateTime::currentMSecsSinceEpoch()},
                              {QStringLiteral("meta"), QJsonObject{{QStringLiteral("plain"), text}}}};
    }
};

inline QJsonObject jsonOf(const QByteArray &body) {
    return QJsonDocument::fromJson(body).object();
}

class ControllerTest : public testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // A new client object on the same store and server (a restart of the application).
    void makeController();
    // Signs in as `user` and waits until the event stream is open.
    void signIn();
    [[nodiscard]] QJsonObject chat(const QString &id, bool secret = false) const;
    [[nodiscard]] QJsonObject serverMessage(qint64 id, const QString &chatId, const QString &body,
                                            qint64 time = 0, const QString &clientId = {}) const;
    // Sends one event on the open stream.
    void push(const QString &name, const QJsonObject &data = {});
    // Ends the open stream as the server would.
    void endStream();
    [[nodiscard]] int count(const QByteArray &method, const QByteArray &path) const;
    [[nodiscard]] QList<HttpRequest> requestsTo(const QByteArray &method, const QByteArray &path) const;
    [[nodiscard]] std::optional<QString> storedRecord() const;
    // Holds every request to the path unanswered; the test answers them through the list.
    std::shared_ptr<QList<std::shared_ptr<HttpExchange>>> hold(const QByteArray &method, const QByteArray &path);
    [[nodiscard]] QString recordKey(const QString &accountId = QStringLiteral("u1")) const;

    HttpTestServer server;
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    FakeCalls *calls = nullptr;
    FakeStickers *stickers = nullptr;
    FakeSecrets *secrets = nullptr;

    // What the scripted server answers.
    QJsonObject user{{"id", "u1"}, {"name", QStringLiteral("Анна")}};
    QJsonArray chatList;
    QHash<QString, QJsonArray> pages; // chat id -> newest page
    // Status for POST /api/chats/<id>/messages (200: the message is stored and echoed).
    int sendStatus = 200;
    qint64 nextMessageId = 100;
    std::shared_ptr<HttpExchange> stream;
    int streamsOpened = 0;
};

} // namespace test
} // namespace pevra
