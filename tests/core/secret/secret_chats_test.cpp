/*
 * Runs the secret chat service through whole lifecycles against a fake server object, with several
 * devices living in one test. Each device has its own memory store, and its service sends through
 * a requester that the fake server hands out for one user. An active chat needs three steps in
 * order: one side creates, the other accepts, and the first opens again to derive the shared root.
 * Races are staged by parking requests with hold or slowing the store with delay, then changing
 * the account or the chat before the work goes on. Checks look at what the user would see and also
 * at what is left in the store, in memory and in the request log.
 */
#include "fake_secret_server.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/local_state.h"
#include "core/controller/ordered_json.h"
#include "core/secret/secret_chats.h"
#include "core/secret/secret_crypto.h"
#include "core/storage/secure_account_state.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

using namespace pevra;
using pevra::test::await;
using pevra::test::FakeSecretServer;
using pevra::test::MemoryProtectedStore;

namespace {

// The address matters although requests go through the fake requester: it is part of the account
// bucket in every store key and of the origin written into each key record.
const QString kBase = QStringLiteral("http://127.0.0.1:8470");
const QString kUndecryptable = QStringLiteral("Не удалось расшифровать сообщение на этом устройстве");
const QString kOtherDevice = QStringLiteral(
    "Ключ этого чата находится на другом устройстве. Откройте чат там, где его создали или приняли.");

// One device of one account: its own protected store, server client and service.
struct Device {
    // The requester is bound to the user given here. Tests that later change the user and account
    // members switch the signed-in account, but the requests still go out under this first user.
    Device(FakeSecretServer &server, QString user, QString base = kBase)
        : user(user), state(store), api(nullptr, base),
          chats(api, [this] { return account; }, state) {
        chats.setRequester(server.requesterFor(user));
        signIn();
    }
    // Also used for signing in again after reset. The account is set first because the service
    // checks it through its callback while initialize runs.
    void signIn() {
        account = user;
        await(chats.initialize(user));
    }
    // Gives the complete key as the store sees it, for a chat id or for a fixed name such as
    // "device" or "create.bob". It follows the user member, so after a change of user it points
    // into the new account's bucket.
    [[nodiscard]] QString fullKey(const QString &name) const {
        return SecureAccountState::_key(chats._key(user, name));
    }
    // A missing record or unreadable text gives an empty object, not an error, so check for a
    // member before relying on one.
    [[nodiscard]] QJsonObject storedRecord(const QString &chat) const {
        return QJsonDocument::fromJson(store.values.value(fullKey(chat)).toUtf8()).object();
    }

    QString user;
    // The order of the members matters: state refers to store, and chats refers to api, state and,
    // through its callback, account. Each must be built before its user and destroyed after it.
    MemoryProtectedStore store;
    SecureAccountState state;
    PevraApi api;
    // What the service sees as the current account. Clearing it plays a sign-out, while user
    // remembers whom signIn will sign in next.
    std::optional<QString> account;
    SecretChats chats;
};

// Runs the task to its end and turns each outcome into an ApiError that can be compared. Another
// exception becomes status -1 and success becomes -2, values no test expects, so neither can pass
// for the wanted failure, not even where status 0 is expected.
template <typename T>
ApiError apiFailure(QCoro::Task<T> &&task) {
    try {
        await(std::move(task));
    } catch (const ApiError &error) {
        return error;
    } catch (const std::exception &error) {
        return ApiError(-1, QStringLiteral("not an ApiError: ") + QString::fromUtf8(error.what()));
    }
    return ApiError(-2, QStringLiteral("no failure"));
}

// The task expression is used once, so a call with side effects runs a single time. A task that
// was started earlier must be handed over with std::move. On a wrong status the actual message is
// printed, which also shows the text of a non-API exception.
#define EXPECT_API_ERROR(task, expectedStatus, expectedMessage)                                                       \
    do {                                                                                                               \
        const ApiError failure_ = apiFailure(task);                                                                    \
        EXPECT_EQ(failure_.status(), expectedStatus) << failure_.message().toStdString();                              \
        EXPECT_EQ(failure_.message(), QString(expectedMessage));                                                       \
    } while (false)

Message secretMessage(const QJsonObject &raw) { return Message(raw, Delivery::Sent); }

// A chat accepted on both sides: alice initiated, bob accepted.
struct ActiveChat {
    // Declared first so that it is there before the devices ask it for requesters and is destroyed
    // after them.
    FakeSecretServer server;
    Device alice{server, "alice"};
    Device bob{server, "bob"};
    QString chat;

    // The last open is needed: accepting makes only bob ready, and alice derives her root when she
    // sees the accepted state.
    ActiveChat(int timer = 60) {
        chat = await(alice.chats.create("bob", timer));
        await(bob.chats.accept(chat));
        await(alice.chats.open(chat));
    }
};

// Used on buffers whose shared pointer a test took before the service let go of them, which keeps
// the memory readable. An empty buffer counts as zeroed.
bool allZero(const SecretBuffer &buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (buffer.data()[i] != 0)
            return false;
    return true;
}

} // namespace

// The last two rows show the fallback: a value without a label of its own is printed as plain
// seconds, even a negative one.
TEST(SecretTimerLabel, Table) {
    const std::pair<qint64, const char *> cases[] = {
        {0, "Без таймера"}, {15, "15 секунд"}, {60, "1 минута"}, {3600, "1 час"},
        {86400, "1 день"},  {604800, "7 дней"}, {30, "30 секунд"}, {-5, "-5 секунд"},
    };
    for (const auto &[seconds, label] : cases)
        EXPECT_EQ(secretTimerLabel(seconds), QString::fromUtf8(label)) << seconds;
}

TEST(SecretDeviceBinding, FirstStartWritesTheIdLaterStartsReuseIt) {
    FakeSecretServer server;
    Device device(server, "alice");
    // Spelled out instead of taken from fullKey, so that a change of the key format fails here.
    // Such a change would leave the ids already stored under the old key unfound.
    const QString key = "pevra.native.state.v1.secret.v1." + accountBucket(QUrl(kBase), "alice") + ".device";
    ASSERT_TRUE(device.store.values.contains(key));
    const QString id = device.store.values.value(key);
    EXPECT_EQ(id.size(), 43);
    EXPECT_EQ(device.api.deviceId(), id);

    // Drops the entries of the first start, so the comparison at the end covers the second start
    // alone: one read and no write.
    device.store.log.clear();
    device.chats.reset();
    EXPECT_EQ(device.api.deviceId(), std::nullopt);
    device.signIn();
    EXPECT_EQ(device.api.deviceId(), id);
    EXPECT_EQ(device.store.log, QStringList{"read " + key}) << "nothing written the second time";
}

TEST(SecretDeviceBinding, DamagedIdFailsAndStaysUntouched) {
    // One character too few, a padding sign, one too many, and a character outside the alphabet.
    // The second and fourth have the right length of 43, so a check of the length alone would let
    // them through.
    const QString damaged[] = {QString(42, 'a'), QString(42, 'a') + "=", QString(44, 'a'), QString(42, 'a') + "+"};
    for (const QString &value : damaged) {
        SCOPED_TRACE(value.toStdString());
        FakeSecretServer server;
        Device device(server, "alice");
        const QString key = device.fullKey("device");
        // The constructor has already stored a good id and set it on the client. Both are
        // replaced, so the checks below can tell that the failed start neither wrote a new id nor
        // set one.
        device.store.values[key] = value;
        device.api.setDeviceId(std::nullopt);
        EXPECT_API_ERROR(device.chats.initialize("alice"), 0, "Повреждена привязка секретных чатов к устройству");
        EXPECT_EQ(device.store.values.value(key), value);
        EXPECT_EQ(device.api.deviceId(), std::nullopt);
    }
}

TEST(SecretDeviceBinding, SignOutDuringInitializeLeavesTheHeaderUnset) {
    FakeSecretServer server;
    Device device(server, "alice");
    device.chats.reset();
    // The slow read keeps initialize suspended while the account goes away. Without the delay it
    // could finish before the sign-out and the race would not happen.
    device.store.delay = std::chrono::milliseconds(20);
    auto running = device.chats.initialize("alice");
    device.account.reset(); // signed out while the store is read
    device.chats.reset();
    // Must end without throwing, since await would pass an exception on and fail the test. Being
    // overtaken by a sign-out is not an error for initialize.
    await(std::move(running));
    EXPECT_EQ(device.api.deviceId(), std::nullopt);
}

TEST(SecretChatLifecycle, CreateAcceptExchangeAndClose) {
    FakeSecretServer server;
    Device alice(server, "alice");
    Device bob(server, "bob");

    const QString chat = await(alice.chats.create("bob", 60));
    // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(chat)
                    .hasMatch())
        << chat.toStdString();
    EXPECT_EQ(alice.chats.status(chat), "Ожидаем принятия приглашения");
    EXPECT_FALSE(alice.chats.ready(chat));
    EXPECT_FALSE(alice.store.values.contains(alice.fullKey("create.bob"))) << "pending creation removed";
    EXPECT_API_ERROR(alice.chats.fingerprint(chat), 409, "Отпечаток появится после принятия приглашения");

    // Before bob's device has asked the server it knows nothing of the chat, and the status says
    // that it is still checking.
    EXPECT_EQ(bob.chats.status(chat), "Проверяем ключи секретного чата…");
    await(bob.chats.open(chat));
    EXPECT_EQ(bob.chats.status(chat), "Приглашение в секретный чат");
    // The initiator can't accept her own invitation, although the chat is still pending.
    EXPECT_API_ERROR(alice.chats.accept(chat), 409, "Приглашение уже принято или недоступно");

    await(bob.chats.accept(chat));
    EXPECT_TRUE(bob.chats.ready(chat));
    await(alice.chats.open(chat)); // on "secret-ready"
    EXPECT_TRUE(alice.chats.ready(chat));
    EXPECT_EQ(alice.chats.status(chat), "Только на двух устройствах · 1 минута");
    // Compares the bytes, not the pointers: each device derived its own buffer.
    EXPECT_TRUE(*alice.chats.root(chat) == *bob.chats.root(chat));

    // The private key is gone once the root is derived; the record keeps root and peer.
    for (Device *device : {&alice, &bob}) {
        const QJsonObject record = device->storedRecord(chat);
        EXPECT_FALSE(record.contains("privatePkcs8"));
        EXPECT_EQ(record.value("root").toString().size(), 43);
        EXPECT_EQ(record.value("owner").toString(), device->user);
        EXPECT_EQ(record.value("chat").toString(), chat);
        EXPECT_EQ(record.value("origin").toString(), device->api.origin());
        // The cached copy leaves the key material out, though the stored record still holds the
        // root. Callers of cachedRecord therefore can't read a key from it.
        const std::optional<QJsonObject> cached = device->chats.cachedRecord(chat);
        ASSERT_TRUE(cached);
        EXPECT_FALSE(cached->contains("root"));
        EXPECT_FALSE(cached->contains("privatePkcs8"));
    }
    const QString print = await(alice.chats.fingerprint(chat));
    EXPECT_EQ(print, await(bob.chats.fingerprint(chat)));
    EXPECT_EQ(print.size(), 79);

    // Messages both ways.
    const QJsonObject sent = await(alice.chats.send(chat, "Привет, Боб"));
    EXPECT_GE(sent.value("id").toInt(), 1);
    const QList<Message> atBob = await(bob.chats.decrypt(chat, {secretMessage(sent)}));
    ASSERT_EQ(atBob.size(), 1);
    EXPECT_EQ(atBob[0].raw().value("body").toString(), "Привет, Боб");
    EXPECT_EQ(atBob[0].raw().value("decrypted"), true);
    EXPECT_EQ(atBob[0].delivery(), Delivery::Sent);
    const QJsonObject reply = await(bob.chats.send(chat, "Привет, Алиса"));
    const QList<Message> atAlice =
        await(alice.chats.decrypt(chat, {secretMessage(sent), secretMessage(reply)}));
    ASSERT_EQ(atAlice.size(), 2);
    EXPECT_EQ(atAlice[0].raw().value("body").toString(), "Привет, Боб") << "own messages open too";
    EXPECT_EQ(atAlice[1].raw().value("body").toString(), "Привет, Алиса");

    // Alice closes: her keys go at once; bob learns it from the next open ("secret-closed").
    const std::shared_ptr<const SecretBuffer> aliceRoot = alice.chats.root(chat);
    await(alice.chats.action(chat, "close"));
    EXPECT_TRUE(allZero(*aliceRoot));
    EXPECT_FALSE(alice.store.values.contains(alice.fullKey(chat)));
    EXPECT_EQ(alice.chats.root(chat), nullptr);
    await(alice.chats.open(chat));
    EXPECT_EQ(alice.chats.status(chat), "Секретный чат завершён");
    // Once the keys are gone even a message she could read a moment ago turns into the
    // placeholder. It stays in the list, marked as not decrypted.
    const QList<Message> afterClose = await(alice.chats.decrypt(chat, {secretMessage(reply)}));
    ASSERT_EQ(afterClose.size(), 1);
    EXPECT_EQ(afterClose[0].raw().value("body").toString(), kUndecryptable);
    EXPECT_EQ(afterClose[0].raw().value("decrypted"), false);

    await(bob.chats.forget(chat));
    EXPECT_FALSE(bob.store.values.contains(bob.fullKey(chat)));
    // Bob has no key record any more, yet this reports a finished chat and not a key held by
    // another device: the closed state from the server is looked at before the missing key.
    await(bob.chats.open(chat));
    EXPECT_EQ(bob.chats.status(chat), "Секретный чат завершён");
}

TEST(SecretChatLifecycle, OtherDevicesCannotRead) {
    ActiveChat c;
    const QJsonObject sent = await(c.alice.chats.send(c.chat, "только для двоих"));

    // A third device of alice's account: no key record here.
    Device aliceLaptop(c.server, "alice");
    EXPECT_API_ERROR(aliceLaptop.chats.open(c.chat), 403, kOtherDevice);
    EXPECT_EQ(aliceLaptop.chats.status(c.chat), kOtherDevice);
    EXPECT_FALSE(aliceLaptop.chats.ready(c.chat));
    const QList<Message> shown = await(aliceLaptop.chats.decrypt(c.chat, {secretMessage(sent)}));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].raw().value("body").toString(), kUndecryptable);

    // A device whose record holds another key than the server's.
    Device bobTablet(c.server, "bob");
    // A valid pair with the right owner, chat and origin, so the record passes those checks. All
    // that is left to refuse is its public key, which differs from the one the server holds for
    // bob.
    QJsonObject record = createNativeSecretPair();
    record.insert("owner", "bob");
    record.insert("chat", c.chat);
    record.insert("origin", bobTablet.api.origin());
    bobTablet.store.values[bobTablet.fullKey(c.chat)] = QString::fromUtf8(QJsonDocument(record).toJson());
    EXPECT_API_ERROR(bobTablet.chats.open(c.chat), 403, "Этот секретный чат принят на другом устройстве");
}

TEST(SecretChatLifecycle, PeerKeyChangedIsRefusedAndTheRootDropped) {
    ActiveChat c;
    const std::shared_ptr<const SecretBuffer> root = c.alice.chats.root(c.chat);
    // Bob accepted, so to_key is his key and the peer key from alice's side. The replacement is a
    // well-formed key, which means only the comparison with the remembered peer can catch it.
    c.server.chats[c.chat].insert("to_key", createNativeSecretPair().value("publicKey"));
    const QString changed = QStringLiteral(
        "Ключ собеседника изменился. Не отправляйте сообщения: завершите чат и свяжитесь с собеседником.");
    EXPECT_API_ERROR(c.alice.chats.open(c.chat), 403, changed);
    EXPECT_FALSE(c.alice.chats.ready(c.chat));
    EXPECT_EQ(c.alice.chats.status(c.chat), changed) << "the error masks the active state";
    // The root held since the chat became active is wiped as well, so the old key can't be used to
    // go on sending after the refusal.
    EXPECT_TRUE(allZero(*root));
    EXPECT_EQ(c.alice.chats.cachedRecord(c.chat), std::nullopt);
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, "x"), 403, changed);
}

TEST(SecretChatLifecycle, StoredRecordsAreCheckedForOwnerChatAndOrigin) {
    ActiveChat c;
    const QString stored = c.alice.store.values.value(c.alice.fullKey(c.chat));
    // Files the text under the target device's own key, so the lookup succeeds and only the
    // contents can give the record away.
    const auto copyTo = [&](Device &device, const QString &name, const QString &text) {
        device.store.values[device.fullKey(name)] = text;
    };
    // Another account's record copied into this bucket.
    Device carol(c.server, "carol");
    copyTo(carol, c.chat, stored);
    EXPECT_API_ERROR(carol.chats.open(c.chat), 403, "Не удалось проверить локальный ключ чата");

    // The same account's record written for another server.
    Device otherServer(c.server, "alice", "http://localhost:9999");
    QJsonObject record = QJsonDocument::fromJson(stored.toUtf8()).object();
    // Checks the premise of this case: if both addresses gave the same origin, the refusal below
    // would prove nothing.
    EXPECT_NE(record.value("origin").toString(), otherServer.api.origin());
    copyTo(otherServer, c.chat, stored);
    EXPECT_API_ERROR(otherServer.chats.open(c.chat), 403, "Не удалось проверить локальный ключ чата");

    // Neither a root nor a private key; a root of the wrong size; a text that is no JSON.
    record.remove("root");
    copyTo(c.alice, c.chat, QString::fromUtf8(QJsonDocument(record).toJson()));
    // Alice still has the chat active in memory. The reset makes the next open read the damaged
    // record instead of relying on the root already loaded.
    c.alice.chats.reset();
    c.alice.signIn();
    EXPECT_API_ERROR(c.alice.chats.open(c.chat), 403, "Закрытый ключ недоступен");
    // 31 bytes encode to 42 characters, one short of the 43 of a good root. The text itself
    // decodes well, so it is the size that gets refused.
    record.insert("root", secretEncode(QByteArray(31, 'r')));
    copyTo(c.alice, c.chat, QString::fromUtf8(QJsonDocument(record).toJson()));
    EXPECT_API_ERROR(c.alice.chats.open(c.chat), 403, "Некорректный локальный ключ");
    copyTo(c.alice, c.chat, "{not json");
    (void)apiFailure(c.alice.chats.open(c.chat));
    // Broken JSON doesn't have to surface as a particular error, so only the general status shown
    // to the user is fixed here.
    EXPECT_EQ(c.alice.chats.status(c.chat), "Не удалось проверить шифрование этого чата");
}

TEST(SecretChatLifecycle, ServerStateMustBeKnown) {
    ActiveChat c;
    // An unknown word, null and a number. None may be read as pending, active or closed: a state
    // that isn't recognised ends the open with an error.
    for (const QJsonValue &state : {QJsonValue("archived"), QJsonValue(), QJsonValue(1)}) {
        c.server.chats[c.chat].insert("state", state);
        EXPECT_API_ERROR(c.alice.chats.open(c.chat), 0, "Сервер не вернул состояние секретного чата");
    }
}

TEST(SecretChatLifecycle, ResetKeepsStorageAndTheSameAccountReopens) {
    ActiveChat c;
    const QJsonObject sent = await(c.bob.chats.send(c.chat, "до выхода"));
    const auto storedBefore = c.alice.store.values;
    const std::shared_ptr<const SecretBuffer> root = c.alice.chats.root(c.chat);
    // The account goes first and the reset follows, as in a real sign-out. Memory is wiped while
    // the store stays as it was, which is what makes the reopening below possible.
    c.alice.account.reset();
    c.alice.chats.reset();
    EXPECT_TRUE(allZero(*root));
    EXPECT_TRUE(c.alice.chats.states().isEmpty());
    EXPECT_EQ(c.alice.chats.owner(), std::nullopt);
    EXPECT_EQ(c.alice.store.values, storedBefore);
    EXPECT_API_ERROR(c.alice.chats.open(c.chat), 401, "Войдите в аккаунт");
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, "x"), 401, "Войдите в аккаунт");
    EXPECT_API_ERROR(c.alice.chats.create("bob", 0), 401, "Войдите в аккаунт");

    c.alice.signIn();
    await(c.alice.chats.open(c.chat));
    EXPECT_TRUE(c.alice.chats.ready(c.chat));
    const QList<Message> shown = await(c.alice.chats.decrypt(c.chat, {secretMessage(sent)}));
    // value(0) gives a default message when the list is empty, so a failure shows as a wrong body
    // and not as a crash.
    EXPECT_EQ(shown.value(0).raw().value("body").toString(), "до выхода");
}

TEST(SecretChatOpen, ConcurrentOpensShareOneRequest) {
    ActiveChat c;
    c.server.requests.clear();
    // Parks the request so that the second open surely starts while the first is running. release
    // lets it go and also ends the holding, since the later open completes without another
    // release.
    c.server.hold = true;
    auto first = c.alice.chats.open(c.chat);
    auto second = c.alice.chats.open(c.chat);
    EXPECT_TRUE(c.alice.chats.opening(c.chat));
    c.server.release();
    const QJsonObject a = await(std::move(first));
    const QJsonObject b = await(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.value("state").toString(), "active");
    // Two callers, one request. The sharing lasts only as long as the open is running, as the next
    // count of 2 shows.
    EXPECT_EQ(c.server.requestsTo("/secret", "GET").size(), 1);
    EXPECT_FALSE(c.alice.chats.opening(c.chat));

    await(c.alice.chats.open(c.chat));
    EXPECT_EQ(c.server.requestsTo("/secret", "GET").size(), 2) << "an open after the first ended asks again";

    // A shared failure reaches every caller.
    c.server.hold = true;
    c.server.failNext("GET", "/secret", ApiError(500, "Ошибка сервера (500)"));
    auto failing1 = c.alice.chats.open(c.chat);
    auto failing2 = c.alice.chats.open(c.chat);
    c.server.release();
    EXPECT_API_ERROR(std::move(failing1), 500, "Ошибка сервера (500)");
    EXPECT_API_ERROR(std::move(failing2), 500, "Ошибка сервера (500)");
    EXPECT_EQ(c.alice.chats.status(c.chat), "Ошибка сервера (500)");
}

TEST(SecretChatOpen, LateResultsAfterResetRecordNothing) {
    ActiveChat c;
    // Signing in afresh empties the memory, so the open starts without the chat loaded. Anything
    // recorded at the end could only come from the late reply.
    c.alice.chats.reset();
    c.alice.signIn();
    c.server.hold = true;
    auto opening = c.alice.chats.open(c.chat);
    c.alice.account = "mallory";
    c.alice.chats.reset();
    // signIn copies user into account, so without this line alice would be signed in again and the
    // reply would no longer be late for a different account.
    c.alice.user = "mallory";
    c.alice.signIn();
    c.server.release();
    EXPECT_API_ERROR(std::move(opening), 401, "Аккаунт изменился");
    EXPECT_TRUE(c.alice.chats.states().isEmpty());
    EXPECT_TRUE(c.alice.chats.errors().isEmpty());
    EXPECT_EQ(c.alice.chats.root(c.chat), nullptr);
}

TEST(SecretChatOpen, ForgetDuringOpenKeepsTheChatForgotten) {
    FakeSecretServer server;
    Device alice(server, "alice");
    Device bob(server, "bob");
    const QString chat = await(alice.chats.create("bob", 0));
    await(bob.chats.accept(chat));
    // Alice has not derived yet: her open reads the record, derives and writes root and peer back.
    // "secret-closed" arrives while the record is being read.
    alice.store.delay = std::chrono::milliseconds(30);
    auto opening = alice.chats.open(chat);
    auto forgetting = alice.chats.forget(chat);
    await(std::move(forgetting));
    (void)apiFailure(std::move(opening));
    // Gives a write that is still on its way time to land. At 30 ms per store access, a record put
    // back after forget would have appeared by now.
    pevra::test::spin(std::chrono::milliseconds(100));
    EXPECT_FALSE(alice.store.values.contains(alice.fullKey(chat)));
    EXPECT_EQ(alice.chats.root(chat), nullptr);
    EXPECT_FALSE(alice.chats.states().contains(chat));
    EXPECT_FALSE(alice.chats.errors().contains(chat));
}

TEST(SecretChatCreate, RetryPostsTheFirstRequestAgain) {
    FakeSecretServer server;
    Device alice(server, "alice");
    // The failure comes after the request was stored under "create.bob", so the id, the key and
    // the timer survive for the retry.
    server.failNext("POST", "/api/secret-chats", ApiError(0, "Нет соединения с сервером"));
    EXPECT_API_ERROR(alice.chats.create("bob", 15), 0, "Нет соединения с сервером");
    EXPECT_TRUE(alice.store.values.contains(alice.fullKey("create.bob")));

    const QString chat = await(alice.chats.create("bob", 3600));
    const QList<pevra::test::RecordedRequest> posts = server.requestsTo("/api/secret-chats", "POST");
    ASSERT_EQ(posts.size(), 2);
    // The retry sends the same id and public key. Had the server handled the first request and
    // only the reply been lost, this would still name that one chat instead of starting a second.
    EXPECT_EQ(posts[0].body, posts[1].body);
    EXPECT_EQ(posts[1].body.value("id").toString(), chat);
    EXPECT_EQ(posts[1].body.value("timer").toInt(), 15) << "the first timer wins";
    EXPECT_EQ(posts[1].body.value("peerId").toString(), "bob");
    EXPECT_EQ(posts[1].body.value("publicKey").toString().size(), 87);
    EXPECT_FALSE(alice.store.values.contains(alice.fullKey("create.bob")));
    EXPECT_TRUE(alice.store.values.contains(alice.fullKey(chat)));

    // Only the offered times are accepted: 10 is refused, while 15 and 3600 went through above.
    EXPECT_API_ERROR(alice.chats.create("bob", 10), 400, "Выберите время удаления");
}

TEST(SecretChatAccept, RetryReusesTheKeyRecord) {
    FakeSecretServer server;
    Device alice(server, "alice");
    Device bob(server, "bob");
    const QString chat = await(alice.chats.create("bob", 0));
    server.failNext("POST", "/secret", ApiError(503, "Ошибка сервера (503)"));
    EXPECT_API_ERROR(bob.chats.accept(chat), 503, "Ошибка сервера (503)");
    // The record exists although the request failed, so the key pair is stored before it is sent.
    // A fresh pair on the retry could differ from a key the server had already taken, and bob's
    // own device would then be turned away.
    const QJsonObject firstRecord = bob.storedRecord(chat);
    ASSERT_TRUE(firstRecord.contains("publicKey"));

    await(bob.chats.accept(chat));
    const QList<pevra::test::RecordedRequest> accepts = server.requestsTo("/secret", "POST");
    ASSERT_FALSE(accepts.isEmpty());
    EXPECT_EQ(accepts.last().body.value("publicKey"), firstRecord.value("publicKey"));
    EXPECT_TRUE(bob.chats.ready(chat));
}

TEST(SecretChatSend, OneSendAtATimeAndRetriesRepeatTheBody) {
    ActiveChat c;
    c.server.hold = true;
    auto first = c.alice.chats.send(c.chat, "первое");
    EXPECT_TRUE(c.alice.chats.sending(c.chat));
    // Answered while the server is still holding requests, so the refusal is made on the device.
    // The second text is not queued.
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, "второе"), 409, "Сообщение уже отправляется");
    c.server.release();
    const QJsonObject sent = await(std::move(first));
    EXPECT_GE(sent.value("id").toInt(), 1);
    EXPECT_FALSE(c.alice.chats.sending(c.chat));

    // A network failure keeps the sealed body; the same text posts it unchanged.
    c.server.failNext("POST", "/messages", ApiError(0, "Нет соединения с сервером"));
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, "повтор"), 0, "Нет соединения с сервером");
    EXPECT_FALSE(c.alice.chats.sending(c.chat));
    await(c.alice.chats.send(c.chat, "повтор"));
    auto posts = c.server.requestsTo("/messages", "POST");
    ASSERT_GE(posts.size(), 3);
    // Compares the raw text and not the parsed object: the retry must repeat the very same client
    // id, iv and cipher, not seal the text again.
    EXPECT_EQ(posts[posts.size() - 2].text, posts.last().text);
    // A parsed QJsonObject sorts its members and would hide the order sent, so the order is read
    // from the text, wrapped as member "m" for the helper.
    EXPECT_EQ(memberOrder("{\"m\":" + posts.last().text + "}", "m"),
              (QStringList{"kind", "clientId", "iv", "cipher"}));
    EXPECT_EQ(posts.last().body.value("kind").toString(), "secret");

    // A different text after a failure is sealed anew.
    c.server.failNext("POST", "/messages", ApiError(0, "Нет соединения с сервером"));
    (void)apiFailure(c.alice.chats.send(c.chat, "одно"));
    await(c.alice.chats.send(c.chat, "другое"));
    posts = c.server.requestsTo("/messages", "POST");
    EXPECT_NE(posts[posts.size() - 2].body.value("clientId"), posts.last().body.value("clientId"));

    // A reply without a positive id is no confirmation.
    c.server.sendReply = QJsonObject{{"message", QJsonObject{{"id", 0}}}};
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, "без id"), 0, "Отправка не подтверждена сервером");
    EXPECT_API_ERROR(c.alice.chats.send(c.chat, QString()), 400,
                     "Секретное сообщение должно содержать от 1 до 4000 символов");
}

TEST(SecretChatSend, PendingChatIsNotReady) {
    FakeSecretServer server;
    Device alice(server, "alice");
    const QString chat = await(alice.chats.create("bob", 0));
    EXPECT_API_ERROR(alice.chats.send(chat, "рано"), 409, "Секретный чат ещё не принят или завершён");
    // The refusal happens before anything is posted, and the sending mark is cleared again so that
    // a later attempt isn't blocked.
    EXPECT_TRUE(server.requestsTo("/messages", "POST").isEmpty());
    EXPECT_FALSE(alice.chats.sending(chat));

    const Message early(QJsonObject{{"id", 5}, {"kind", "secret"}, {"chat_id", chat}, {"sender_id", "bob"},
                                    {"client_id", "Qm9iLWNsaWVudC0x"},
                                    {"meta", QJsonObject{{"v", 1}, {"iv", "AAECAwQFBgcICQoL"}, {"cipher", "AAAA"}}}});
    // The chat has no root yet, so the message comes back with the placeholder body while its
    // other fields, such as the id, are kept.
    const QList<Message> shown = await(alice.chats.decrypt(chat, {early}));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].raw().value("body").toString(), kUndecryptable);
    EXPECT_EQ(shown[0].raw().value("id").toInt(), 5);
}

TEST(SecretChatDecrypt, ExpiryKindsAndForeignMessages) {
    ActiveChat c;
    const QJsonObject sent = await(c.alice.chats.send(c.chat, "тест"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Copies the sealed message and changes only its expiry; an undefined value removes the field.
    // That the copies still open shows that expires_at isn't part of what is authenticated.
    const auto expiring = [&](const QJsonValue &expiresAt) {
        QJsonObject raw = sent;
        if (expiresAt.isUndefined())
            raw.remove("expires_at");
        else
            raw.insert("expires_at", expiresAt);
        return secretMessage(raw);
    };
    const Message text(QJsonObject{{"id", 77}, {"kind", "text"}, {"body", "обычное"}, {"chat_id", "other"}});
    const Message untyped(QJsonObject{{"id", 78}, {"body", "без вида"}});

    const QList<Message> in{
        text,
        expiring(QJsonValue(double(now - 1000))),        // expired: left out
        expiring(QJsonValue(QString::number(now - 10))), // expired, as text
        expiring(0),
        expiring(QJsonValue::Undefined),
        expiring(QJsonValue(double(now + 60000))),
        expiring("soon"), // no integer: no expiry
        untyped,
    };
    const QList<Message> out = await(c.bob.chats.decrypt(c.chat, in));
    // Eight go in and the two expired ones are dropped. What remains is the plain text, four
    // copies that open (expiry 0, none, in the future, "soon") and the message without a kind, in
    // the order given.
    ASSERT_EQ(out.size(), 6);
    EXPECT_EQ(out[0], text) << "other kinds pass through unchanged";
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(out[i].raw().value("body").toString(), "тест") << i;
    EXPECT_EQ(out[5], untyped);

    // A server that moves an authentic message into another secret chat gets it shown as unreadable.
    const QList<Message> moved = await(c.bob.chats.decrypt("another-chat", {secretMessage(sent)}));
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0].raw().value("body").toString(), kUndecryptable);

    // A changed sender fails authentication.
    QJsonObject forged = sent;
    // The ciphertext is untouched and alice really wrote it, but the sender is bound to it, so
    // naming bob instead makes it unreadable.
    forged.insert("sender_id", "bob");
    EXPECT_EQ(await(c.bob.chats.decrypt(c.chat, {secretMessage(forged)})).value(0).raw().value("body").toString(),
              kUndecryptable);

    // The event path: each message for the chat it names.
    EXPECT_EQ(await(c.bob.chats.decrypt(QList<Message>{secretMessage(sent)})).value(0).raw().value("body").toString(),
              "тест");
}

TEST(SecretChatDecrypt, SignedOutOrResetMidway) {
    ActiveChat c;
    const QJsonObject sent = await(c.alice.chats.send(c.chat, "тест"));
    c.bob.chats.reset();
    c.bob.signIn();
    // Counted after the second sign-in, so that the difference at the end belongs to decrypt
    // alone.
    const qsizetype opensBefore = c.server.requestsTo("/secret", "GET").size();
    // The chat is not ready after the reset: decrypt opens it first, and the account changes meanwhile.
    c.server.hold = true;
    auto decrypting = c.bob.chats.decrypt(c.chat, {secretMessage(sent), secretMessage(sent)});
    c.bob.account.reset();
    c.bob.chats.reset();
    c.server.release();
    // An empty list, not two placeholders: once the account has changed, even unreadable entries
    // of the former one must not appear. The count then rises by one for two messages, not by two.
    EXPECT_TRUE(await(std::move(decrypting)).isEmpty()) << "nothing of the former account is shown";
    EXPECT_EQ(c.server.requestsTo("/secret", "GET").size(), opensBefore + 1) << "one open for the whole list";
}

TEST(SecretChatAction, ValidatesAndAppliesTimerCloseCancel) {
    ActiveChat c;
    EXPECT_API_ERROR(c.alice.chats.action(c.chat, "delete"), 400, "Неизвестное действие");
    EXPECT_API_ERROR(c.alice.chats.action(c.chat, "timer", 7), 400, "Выберите время удаления");
    // Leaving the timer out is refused as well: it is not taken as 0, which would switch the timer
    // off.
    EXPECT_API_ERROR(c.alice.chats.action(c.chat, "timer"), 400, "Выберите время удаления");

    await(c.alice.chats.action(c.chat, "timer", 86400));
    EXPECT_EQ(c.server.requestsTo("/secret", "POST").last().body,
              (QJsonObject{{"action", "timer"}, {"timer", 86400}}));
    // No open comes in between, so the action itself has brought the local state up to date.
    EXPECT_EQ(c.alice.chats.status(c.chat), "Только на двух устройствах · 1 день");

    // Cancelling an own invitation forgets its key.
    const QString invitation = await(c.alice.chats.create("carol", 0));
    EXPECT_TRUE(c.alice.store.values.contains(c.alice.fullKey(invitation)));
    await(c.alice.chats.action(invitation, "cancel"));
    EXPECT_EQ(c.server.requestsTo("/secret", "POST").last().body, (QJsonObject{{"action", "cancel"}}));
    EXPECT_FALSE(c.alice.store.values.contains(c.alice.fullKey(invitation)));
}

TEST(SecretChatAction, AccountChangeDuringCloseForgetsNothingOfTheNewAccount) {
    ActiveChat c;
    c.server.hold = true;
    auto closing = c.alice.chats.action(c.chat, "close");
    // Meanwhile alice signs out and bob signs in on the same device, with a record of the same chat.
    c.alice.account = "bob";
    c.alice.user = "bob";
    c.alice.chats.reset();
    c.alice.signIn();
    const QString bobsKey = c.alice.fullKey(c.chat);
    // The contents don't matter, only that a record is there. If the late close went on to forget
    // the chat for whoever is signed in now, it would delete bob's key.
    c.alice.store.values[bobsKey] = "{}";
    c.server.release();
    EXPECT_API_ERROR(std::move(closing), 401, "Аккаунт изменился");
    EXPECT_TRUE(c.alice.store.values.contains(bobsKey));
}

TEST(SecretChatPaths, ChatIdsArePercentEncoded) {
    FakeSecretServer server;
    Device alice(server, "alice");
    // Put into a path as it stands, this id would climb out of the chats directory and start a
    // query and a fragment.
    const QString hostile = "../me?x=1#/";
    // Bob is the initiator, so alice may try to accept. The key is no real one, and the later
    // calls may fail: only the paths they ask for are checked.
    server.chats.insert(hostile, QJsonObject{{"state", "pending"}, {"initiator", "bob"}, {"from_key", "k"}});
    await(alice.chats.open(hostile));
    (void)apiFailure(alice.chats.accept(hostile));
    (void)apiFailure(alice.chats.action(hostile, "close"));
    server.chats[hostile].insert("state", "active");
    (void)apiFailure(alice.chats.send(hostile, "x"));
    // Without this the loop below would pass on an empty request list.
    ASSERT_GE(server.requests.size(), 3);
    for (const pevra::test::RecordedRequest &request : std::as_const(server.requests)) {
        SCOPED_TRACE(request.path.toStdString());
        // The slash becomes %2F, the question mark %3F, the equals sign %3D and the hash %23,
        // while dots need no encoding. The id thus stays a single path segment.
        EXPECT_TRUE(request.path.startsWith("/api/chats/..%2Fme%3Fx%3D1%23%2F/"));
    }
}

TEST(SecretChatForget, WithoutOwnerOnlyMemoryIsCleared) {
    ActiveChat c;
    const auto stored = c.alice.store.values;
    c.alice.account.reset();
    c.alice.chats.reset();
    // Must end without an error. Store keys contain the account, so with nobody signed in there is
    // no record that this call could name, and the stored keys stay for the next sign-in.
    await(c.alice.chats.forget(c.chat));
    EXPECT_EQ(c.alice.store.values, stored);
}
