/*
 * Runs the secret chats of the signed-in account: it sets the device id, keeps key records in the
 * secure store and holds roots in memory as bytes. initialize() comes first, because operations
 * need owner_; open() then asks the server for the chat state, checks the stored key against it
 * and loads the root. send() and decrypt() call open() and work with that root, while create() and
 * accept() store a key pair before they post its public half. Operations resume after waits during
 * which the account may have changed, so they compare the owner, generation_ and, for opens, the
 * chat's epoch before touching shared state.
 */
#include "core/secret/secret_chats.h"

#include "core/api/api_error.h"
#include "core/api/client_id.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/local_state.h"
#include "core/controller/ordered_json.h"
#include "core/model/readers.h"
#include "core/secret/secret_crypto.h"
#include "core/storage/secure_account_state.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace pevra {

namespace {

const QString kStateKey = QStringLiteral("state");
// Awaited calls take named arguments: g++ 12 has destroyed class temporaries inside a co_await twice.
const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");

QString loginFirst() { return QStringLiteral("Войдите в аккаунт"); }

// The value has to be exactly one of kSecretTimers: 60 passes, 61 does not. 0 is a valid choice
// and means a chat without a timer, so it must not be treated as missing.
bool validTimer(qint64 seconds) {
    return std::find(std::begin(kSecretTimers), std::end(kSecretTimers), seconds) != std::end(kSecretTimers);
}

QString undecryptableText() { return QStringLiteral("Не удалось расшифровать сообщение на этом устройстве"); }

QString compactJson(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The cached copy of a key record keeps no key text: the root stays in memory as bytes only.
QJsonObject withoutKeyText(QJsonObject record) {
    record.remove(QStringLiteral("privatePkcs8"));
    record.remove(QStringLiteral("root"));
    return record;
}

} // namespace

QString secretTimerLabel(qint64 seconds) {
    switch (seconds) {
    case 0:
        return QStringLiteral("Без таймера");
    case 15:
        return QStringLiteral("15 секунд");
    case 60:
        return QStringLiteral("1 минута");
    case 3600:
        return QStringLiteral("1 час");
    case 86400:
        return QStringLiteral("1 день");
    case 604800:
        return QStringLiteral("7 дней");
    // status() passes on the timer the server reported, which need not be in kSecretTimers; 30
    // gives "30 секунд".
    default:
        return QString::number(seconds) + QStringLiteral(" секунд");
    }
}

SecretChats::SecretChats(PevraApi &api, AccountIdSource accountId, SecureAccountState &store, QObject *parent)
    : SecretChatService(parent), api_(api),
      request_([client = &api](QString path, std::optional<QByteArray> json, QString method) {
          // The lambda captures the client and not this, so a request does not reach back into
          // SecretChats. The PevraApi must outlive the requests made through it.
          return client->requestText(std::move(path), std::move(json), std::move(method));
      }),
      store_(store), accountId_(std::move(accountId)) {}

SecretChats::~SecretChats() {
    // Dropping the map would release the buffers without clearing them for anyone who still holds
    // one from root(), so the bytes are wiped first.
    for (const auto &root : std::as_const(roots_))
        root->wipe();
}

// --- guards -------------------------------------------------------------------------------------

void SecretChats::Guard::check() const {
    // The QPointer turns null when the service is destroyed during a wait. This test has to come
    // before any access to a member, which is why callers run check() before they read shared
    // maps.
    if (!self)
        throw ApiError(401, QStringLiteral("Аккаунт изменился"));
    self->_check(owner, generation);
}

void SecretChats::_check(const QString &owner, int generation) const {
    // accountId_ is asked again on each check, so a changed account is noticed even before reset()
    // has run. Without an account source, or with nobody signed in, current is empty and the check
    // throws.
    const std::optional<QString> current = accountId_ ? accountId_() : std::nullopt;
    if (disposed_ || generation_ != generation || owner_ != owner || current != owner)
        throw ApiError(401, QStringLiteral("Аккаунт изменился"));
}

SecretChats::Guard SecretChats::guardFor(const QString &owner) const {
    // The method is const but QPointer needs a mutable pointer, hence the cast. The generation is
    // copied at this moment, so a guard taken after a wait would miss a reset that happened during
    // it.
    return Guard{QPointer<SecretChats>(const_cast<SecretChats *>(this)), owner, generation_};
}

QString SecretChats::requireOwner() const {
    if (!owner_)
        throw ApiError(401, loginFirst());
    return *owner_;
}

void SecretChats::_emit() {
    if (!disposed_)
        emit changed();
}

// --- storage ------------------------------------------------------------------------------------

QString SecretChats::_key(const QString &owner, const QString &name) const {
    // The name is a chat id for a key record, "device" for the device binding, or "create." plus a
    // peer id for an unfinished create(). The bucket keeps accounts and servers apart within one
    // store.
    return QStringLiteral("secret.v1.") + accountBucket(api_.base(), owner) + QLatin1Char('.') + name;
}

QString SecretChats::origin() const { return api_.origin(); }

QString SecretChats::secretPath(const QString &chatId) const {
    return QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/secret");
}

std::optional<QJsonObject> SecretChats::cachedRecord(const QString &chatId) const {
    if (const auto it = records_.constFind(chatId); it != records_.cend())
        return *it;
    return std::nullopt;
}

QCoro::Task<void> SecretChats::_saveRecord(QString owner, QString chatId, QJsonObject record) {
    // These three fields tie the record to its place, and _readRecord() refuses one where they
    // differ. The record is a by-value copy, so the caller's object does not gain them.
    record.insert(QStringLiteral("owner"), owner);
    record.insert(QStringLiteral("chat"), chatId);
    record.insert(QStringLiteral("origin"), origin());
    const QString name = _key(owner, chatId);
    const QString text = compactJson(record);
    co_await store_.write(name, text);
}

QCoro::Task<QJsonObject> SecretChats::_readRecord(QString owner, QString chatId) {
    // A cached record has had its key text removed, so a caller that gets one must take the root
    // from roots_. The cache is filled by a successful _open() and was matched against the
    // server's keys there.
    if (const auto cached = cachedRecord(chatId))
        co_return *cached;
    // Origin and name are worked out before the wait, and nothing after it uses a member, so this
    // method can finish even if the service is destroyed meanwhile. The caller's guard then stops
    // the operation.
    const QString expectedOrigin = origin();
    const QString name = _key(owner, chatId);
    const std::optional<QString> text = co_await store_.read(name);
    if (!text)
        throw ApiError(403, QStringLiteral("Ключ этого чата находится на другом устройстве. Откройте чат там, где его "
                                           "создали или приняли."));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw SecretFormatError("The stored key record is not JSON");
    const QJsonObject record = document.isObject() ? document.object() : QJsonObject();
    // A record that sits under the right name but was written for something else is refused: one
    // whose "chat" is "a" does not open chat "b", and one saved for another origin is not used
    // with this server.
    if (record.value(QStringLiteral("owner")) != owner || record.value(QStringLiteral("chat")) != chatId ||
        record.value(QStringLiteral("origin")) != expectedOrigin)
        throw ApiError(403, QStringLiteral("Не удалось проверить локальный ключ чата"));
    co_return record;
}

void SecretChats::dropRoot(const QString &chatId) {
    // take() removes the entry before the wipe, so ready() no longer finds a root for this chat.
    // Holders of the shared pointer keep a valid buffer, but its content is gone.
    if (const auto root = roots_.take(chatId))
        root->wipe();
}

void SecretChats::putRoot(const QString &chatId, std::shared_ptr<SecretBuffer> root) {
    const auto old = roots_.value(chatId);
    // Opening an already loaded chat again hands in the buffer that is already stored. Wiping it
    // then would destroy the root in use, so only a different old buffer is wiped.
    if (old && old != root)
        old->wipe();
    roots_.insert(chatId, std::move(root));
}

// --- binding and lifecycle ----------------------------------------------------------------------

QCoro::Task<void> SecretChats::initialize(QString ownerId) {
    // reset() raises generation_, so the number is read after it. Reading it earlier would make
    // this call look outdated at the end, and the device id would not be set.
    reset();
    owner_ = ownerId;
    const int generation = generation_;
    const QPointer<SecretChats> self(this);
    const QString name = _key(ownerId, QStringLiteral("device"));
    std::optional<QString> device = co_await store_.read(name);
    if (!self)
        co_return;
    if (!device) {
        // The new id is stored before it is handed to the client, so a failed write throws and the
        // server is not shown an id that the next start could not repeat.
        device = secretEncode(secretRandom(32));
        co_await store_.write(name, *device);
        if (!self)
            co_return;
    }
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. A
    // stored value of another length or alphabet is rejected and not replaced, since a new id
    // would change the device binding.
    static const QRegularExpression pattern(QStringLiteral("^[-_A-Za-z0-9]{43}$"));
    if (!pattern.match(*device).hasMatch())
        throw ApiError(0, QStringLiteral("Повреждена привязка секретных чатов к устройству"));
    // An outdated call ends quietly here. If a second initialize() starts while the first waits in
    // generation 1, the generation becomes 2, and the first one leaves the device id to the
    // second.
    const std::optional<QString> current = accountId_ ? accountId_() : std::nullopt;
    if (!disposed_ && generation_ == generation && current == ownerId)
        api_.setDeviceId(*device);
}

void SecretChats::reset() {
    // Raising the generation makes the guards of suspended operations fail when they resume, so
    // they cannot write old data into the maps cleared below. nextSendToken_ is left alone, so
    // tokens stay distinct across accounts.
    ++generation_;
    api_.setDeviceId(std::nullopt);
    for (const auto &root : std::as_const(roots_))
        root->wipe();
    roots_.clear();
    records_.clear();
    opens_.clear();
    pendingSends_.clear();
    sending_.clear();
    states_.clear();
    errors_.clear();
    unreachable_.clear();
    chatEpochs_.clear();
    owner_.reset();
}

void SecretChats::dispose() {
    // Set before reset(), so that _emit() is silent from here on and guards fail whatever their
    // generation. Nothing here sets it back, so a disposed service stays unusable.
    disposed_ = true;
    reset();
}

QCoro::Task<void> SecretChats::forget(QString chatId) {
    // The owner is copied before the wait, so the stored record is removed from the account that
    // asked. With no owner only the state in memory is cleared.
    const std::optional<QString> owner = owner_;
    const QPointer<SecretChats> self(this);
    dropRoot(chatId);
    records_.remove(chatId);
    pendingSends_.remove(chatId);
    errors_.remove(chatId);
    unreachable_.remove(chatId);
    states_.remove(chatId);
    // An open of this chat still under way must not bring the record and root back.
    chatEpochs_[chatId] += 1;
    if (owner) {
        const QString name = _key(*owner, chatId);
        co_await store_.remove(name);
    }
    if (self)
        _emit();
}

// --- open ---------------------------------------------------------------------------------------

QJsonObject SecretChats::OpenAwaiter::await_resume() const {
    // Each waiter gets the outcome of the same run: the same exception is thrown to all of them,
    // or each receives its own copy of the result.
    if (state->error)
        std::rethrow_exception(state->error);
    return state->result;
}

QCoro::Task<QJsonObject> SecretChats::open(QString chatId) {
    std::shared_ptr<OpenState> state = opens_.value(chatId);
    if (!state) {
        // The state is registered before runOpen() starts, because the task begins at once and may
        // even finish before it returns. In that case done is already true and the awaiter does
        // not suspend.
        state = std::make_shared<OpenState>();
        opens_.insert(chatId, state);
        // Runs on its own; it catches every failure into the shared state.
        auto running = runOpen(chatId, state);
    }
    // A named awaiter: g++ 12 destroys a temporary one twice.
    OpenAwaiter awaiter{state};
    QJsonObject result = co_await awaiter;
    co_return result;
}

QCoro::Task<void> SecretChats::runOpen(QString chatId, std::shared_ptr<OpenState> state) {
    const QPointer<SecretChats> self(this);
    try {
        state->result = co_await _open(chatId);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    // After a reset the map may hold a newer open for the same chat. Comparing the state keeps
    // this run from removing that one.
    if (self && opens_.value(chatId) == state)
        opens_.remove(chatId);
    // The entry is gone from opens_ by now, so a resumed caller that calls open() again gets a
    // fresh check. The list is moved to a local because a resumed caller may destroy the service,
    // and the loop must not need any member.
    const std::vector<std::coroutine_handle<>> waiters = std::move(state->waiters);
    state->waiters.clear();
    for (const auto handle : waiters)
        handle.resume();
}

QCoro::Task<QJsonObject> SecretChats::_open(QString chatId) {
    const QString owner = requireOwner();
    const Guard guard = guardFor(owner);
    // forget() raises this number. If it was 0 here and a forget() ran during a wait, it is 1 at
    // the next checkAll(), which throws 409 before the record or root is stored again.
    const quint64 epoch = chatEpochs_.value(chatId);
    const auto checkAll = [&] {
        guard.check();
        if (chatEpochs_.value(chatId) != epoch)
            throw ApiError(409, QStringLiteral("Секретный чат завершён"));
    };
    errors_.remove(chatId);
    unreachable_.remove(chatId);
    try {
        const QString path = secretPath(chatId);
        const QJsonObject response = co_await request_(path, std::nullopt, kGet);
        checkAll();
        const QJsonObject secret = response.value(QStringLiteral("secret")).toObject();
        const QString state = secret.value(kStateKey).toString();
        if (state != QLatin1StringView("pending") && state != QLatin1StringView("active") &&
            state != QLatin1StringView("closed"))
            throw ApiError(0, QStringLiteral("Сервер не вернул состояние секретного чата"));
        // The state is kept before the keys are checked, so states_ can say "active" for a chat
        // whose key check then fails. ready() therefore looks at the root and the errors as well.
        states_.insert(chatId, secret);
        if (state != QLatin1StringView("active")) {
            dropRoot(chatId);
            records_.remove(chatId);
            _emit();
            co_return secret;
        }

        QJsonObject record = co_await _readRecord(owner, chatId);
        checkAll();
        // The initiator's key is from_key and the other side's is to_key. If the owner is "u1" and
        // the initiator is "u1", own is from_key and peer is to_key; on the other account the two
        // swap.
        const bool initiator = text(secret.value(QStringLiteral("initiator"))) == owner;
        const QString own = text(secret.value(initiator ? QStringLiteral("from_key") : QStringLiteral("to_key")));
        const QString peer = text(secret.value(initiator ? QStringLiteral("to_key") : QStringLiteral("from_key")));
        if (record.value(QStringLiteral("publicKey")).toString() != own)
            throw ApiError(403, QStringLiteral("Этот секретный чат принят на другом устройстве"));
        const QJsonValue knownPeer = record.value(QStringLiteral("peer"));
        // The peer key is saved together with the root on the first derivation. From then on a
        // different key from the server stops the chat, because the stored root belongs to the old
        // one. Before that first time there is nothing to compare.
        if (knownPeer.isString() && knownPeer.toString() != peer)
            throw ApiError(403, QStringLiteral("Ключ собеседника изменился. Не отправляйте сообщения: завершите чат и "
                                               "свяжитесь с собеседником."));

        std::shared_ptr<SecretBuffer> root;
        const QJsonValue storedRoot = record.value(QStringLiteral("root"));
        const QJsonValue privateKey = record.value(QStringLiteral("privatePkcs8"));
        if (storedRoot.isString()) {
            root = std::make_shared<SecretBuffer>(secretDecodeKey(storedRoot.toString()));
        } else if (records_.contains(chatId) && roots_.contains(chatId)) {
            // The record came from the cache, which keeps the root only as bytes.
            root = roots_.value(chatId);
        } else if (privateKey.isString()) {
            root = std::make_shared<SecretBuffer>(deriveNativeSecret(privateKey.toString(), peer));
            checkAll();
            // The private key is kept only until the first successful derivation.
            record.remove(QStringLiteral("privatePkcs8"));
            // The root and the removal of the private key go into the same write, after the
            // derivation has succeeded. A failed derivation thus leaves the stored private key for
            // the next open.
            record.insert(QStringLiteral("root"), secretEncode(root->view()));
            record.insert(QStringLiteral("peer"), peer);
            co_await _saveRecord(owner, chatId, record);
            checkAll();
        } else {
            throw ApiError(403, QStringLiteral("Закрытый ключ недоступен"));
        }
        if (root->size() != 32)
            throw ApiError(403, QStringLiteral("Некорректный локальный ключ"));

        putRoot(chatId, root);
        records_.insert(chatId, withoutKeyText(record));
        _emit();
        co_return secret;
    } catch (...) {
        // A former account, a disposed service or a forgotten chat records nothing.
        if (guard.self && !disposed_ && generation_ == guard.generation && chatEpochs_.value(chatId) == epoch) {
            // Any failure, even a lost connection, unloads the root, so sending and decrypting
            // stop until an open succeeds. The stored record is left as it is.
            dropRoot(chatId);
            records_.remove(chatId);
            QString message = QStringLiteral("Не удалось проверить шифрование этого чата");
            // Rethrowing inside the handler is how the exception's type is found out. An ApiError
            // gives its own text, anything else keeps the general message, and the inner catch-all
            // lets the outer throw pass the original on to the caller.
            try {
                throw;
            } catch (const ApiError &error) {
                message = error.message();
                if (error.transport())
                    unreachable_.insert(chatId);
            } catch (...) {
            }
            errors_.insert(chatId, message);
            _emit();
        }
        throw;
    }
}

bool SecretChats::ready(const QString &chatId) const {
    const auto state = states_.constFind(chatId);
    // While an active chat is being checked again, its old state and root stay in place, so it
    // remains ready until the check fails or reports another state.
    return state != states_.cend() && state->value(kStateKey).toString() == QLatin1StringView("active") &&
           roots_.contains(chatId) && !errors_.contains(chatId);
}

QString SecretChats::status(const QString &chatId) const {
    // An error hides the state, because the state may be left from an earlier check that went
    // well.
    if (const auto error = errors_.constFind(chatId); error != errors_.cend())
        return *error;
    const auto found = states_.constFind(chatId);
    if (found == states_.cend())
        return QStringLiteral("Проверяем ключи секретного чата…");
    const QString state = text(found->value(kStateKey));
    if (state == QLatin1StringView("closed"))
        return QStringLiteral("Секретный чат завершён");
    // _open() stores only "pending", "active" and "closed", so what remains here is "active". A
    // timer of 3600 ends the line with "1 час".
    if (state != QLatin1StringView("pending"))
        return QStringLiteral("Только на двух устройствах · ") +
               secretTimerLabel(number(found->value(QStringLiteral("timer"))));
    if (owner_ && text(found->value(QStringLiteral("initiator"))) == *owner_)
        return QStringLiteral("Ожидаем принятия приглашения");
    return QStringLiteral("Приглашение в секретный чат");
}

// --- lifecycle operations -----------------------------------------------------------------------

QCoro::Task<QString> SecretChats::create(QString peerId, int timer) {
    if (!validTimer(timer))
        throw ApiError(400, QStringLiteral("Выберите время удаления"));
    const QString owner = requireOwner();
    const Guard guard = guardFor(owner);
    const QString pendingName = _key(owner, QStringLiteral("create.") + peerId);
    const std::optional<QString> pendingText = co_await store_.read(pendingName);
    guard.check();

    QJsonObject record;
    if (pendingText) {
        const QJsonDocument document = QJsonDocument::fromJson(pendingText->toUtf8());
        record = document.object();
    }
    QString chatId = record.value(QStringLiteral("chat")).toString();
    // When a pending record is found, its chat id, key and timer are used again. A retry after a
    // lost answer then asks for the same chat with the same key, and the timer given to this call
    // is not applied.
    if (chatId.isEmpty() || !record.value(QStringLiteral("publicKey")).isString()) {
        // Nothing usable from an earlier attempt: a new chat id and key pair.
        chatId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        record = createNativeSecretPair();
        record.insert(QStringLiteral("chat"), chatId);
        record.insert(QStringLiteral("timer"), timer);
        // The key record is stored under the chat id before the pending copy and before the
        // request. So a pending record means the key was saved, and a chat the server has created
        // has its key on this device.
        co_await _saveRecord(owner, chatId, record);
        guard.check();
        const QString pendingRecord = compactJson(record);
        co_await store_.write(pendingName, pendingRecord);
    }
    guard.check();
    const QJsonObject request{{QStringLiteral("id"), chatId},
                              {QStringLiteral("peerId"), peerId},
                              {QStringLiteral("timer"), number(record.value(QStringLiteral("timer")))},
                              {QStringLiteral("publicKey"), record.value(QStringLiteral("publicKey"))}};
    const QString path = QStringLiteral("/api/secret-chats");
    const QByteArray json = jsonText(request);
    co_await request_(path, json, kPost);
    guard.check();
    // Reached only after the server has answered. If the request throws, the pending record stays
    // for the next create() with this peer.
    co_await store_.remove(pendingName);
    co_await open(chatId);
    co_return chatId;
}

QCoro::Task<void> SecretChats::accept(QString chatId) {
    const QString owner = requireOwner();
    const Guard guard = guardFor(owner);
    // For a pending chat open() also drops the cached record, so the read below goes to the store.
    const QJsonObject secret = co_await open(chatId);
    guard.check();
    if (text(secret.value(kStateKey)) != QLatin1StringView("pending") ||
        text(secret.value(QStringLiteral("initiator"))) == owner)
        throw ApiError(409, QStringLiteral("Приглашение уже принято или недоступно"));

    QJsonObject record;
    bool stored = true;
    try {
        // A key pair left by an earlier attempt is used again. If the server took that accept but
        // the answer was lost, a new pair would no longer match the key it holds, and _open()
        // would refuse the chat.
        record = co_await _readRecord(owner, chatId);
    } catch (const ApiError &) {
        // C++ does not allow co_await inside a handler, so the handler only sets a flag and the
        // new pair is made and saved after it.
        stored = false;
    }
    guard.check();
    if (!stored) {
        record = createNativeSecretPair();
        co_await _saveRecord(owner, chatId, record);
        guard.check();
    }
    const QJsonObject request{{QStringLiteral("action"), QStringLiteral("accept")},
                              {QStringLiteral("publicKey"), record.value(QStringLiteral("publicKey"))}};
    const QString path = secretPath(chatId);
    const QByteArray json = jsonText(request);
    co_await request_(path, json, kPost);
    guard.check();
    co_await open(chatId);
}

QCoro::Task<void> SecretChats::action(QString chatId, QString action, std::optional<int> timer) {
    const bool isTimer = action == QLatin1StringView("timer");
    if (!isTimer && action != QLatin1StringView("close") && action != QLatin1StringView("cancel"))
        throw ApiError(400, QStringLiteral("Неизвестное действие"));
    if (isTimer && (!timer || !validTimer(*timer)))
        throw ApiError(400, QStringLiteral("Выберите время удаления"));
    // Owner and generation are taken before the request, so that a late answer never forgets a
    // chat of the account signed in meanwhile.
    const QString owner = requireOwner();
    const Guard guard = guardFor(owner);
    QJsonObject body{{QStringLiteral("action"), action}};
    if (timer)
        body.insert(QStringLiteral("timer"), *timer);
    const QString path = secretPath(chatId);
    const QByteArray json = jsonText(body);
    // A refused or failed request throws here, so the local key is forgotten only after the server
    // has answered a close or cancel.
    co_await request_(path, json, kPost);
    guard.check();
    if (isTimer)
        co_await open(chatId);
    else
        co_await forget(chatId);
}

QCoro::Task<QString> SecretChats::fingerprint(QString chatId) {
    const QJsonObject secret = co_await open(chatId);
    const QString toKey = text(secret.value(QStringLiteral("to_key")));
    // to_key is empty until the invitation is accepted. The keys go in as from_key and to_key, not
    // as own and peer, so both devices use the same order.
    if (toKey.isEmpty())
        throw ApiError(409, QStringLiteral("Отпечаток появится после принятия приглашения"));
    co_return nativeSecretFingerprint(chatId, text(secret.value(QStringLiteral("from_key"))), toKey);
}

// --- messages -----------------------------------------------------------------------------------

QCoro::Task<QJsonObject> SecretChats::send(QString chatId, QString text) {
    const QString owner = requireOwner();
    const Guard guard = guardFor(owner);
    if (sending_.contains(chatId))
        throw ApiError(409, QStringLiteral("Сообщение уже отправляется"));
    // Tokens start at 1, and value() gives 0 for a chat with no entry, so an absent entry never
    // equals a token. After a reset a newer send may own the entry, and the comparison keeps the
    // older one from clearing it.
    const quint64 token = ++nextSendToken_;
    sending_.insert(chatId, token);
    try {
        co_await open(chatId);
        if (!guard.self || !ready(chatId))
            throw ApiError(409, QStringLiteral("Секретный чат ещё не принят или завершён"));
        guard.check();
        const auto pending = pendingSends_.constFind(chatId);
        // The sealed body outlives a failed request. Sending "hi" again after a lost answer posts
        // the stored bytes, while a different text replaces them with a newly sealed body.
        if (pending == pendingSends_.cend() || pending->text != text) {
            // A repeat of the same text posts the very same body, client id and nonce included.
            const QByteArray body =
                sealedBodyText(sealNativeSecret(*roots_.value(chatId), chatId, owner, newClientId(), text));
            pendingSends_.insert(chatId, PendingSend{body, text});
        }
        const QByteArray body = pendingSends_.value(chatId).body;
        const QString path = QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/messages");
        const QJsonObject response = co_await request_(path, body, kPost);
        guard.check();
        const QJsonObject message = object(response.value(QStringLiteral("message")));
        // Without a message id of at least 1 the send counts as unconfirmed, and the pending body
        // is kept for a repeat.
        if (number(message.value(QStringLiteral("id"))) < 1)
            throw ApiError(0, QStringLiteral("Отправка не подтверждена сервером"));
        pendingSends_.remove(chatId);
        if (sending_.value(chatId) == token)
            sending_.remove(chatId);
        co_return message;
    } catch (...) {
        if (guard.self && sending_.value(chatId) == token)
            sending_.remove(chatId);
        throw;
    }
}

Message SecretChats::undecryptable(const QJsonObject &raw) const {
    // The other fields stay as received, so the placeholder keeps the message's ids and its place
    // in the list.
    QJsonObject copy = raw;
    copy.insert(QStringLiteral("body"), undecryptableText());
    copy.insert(QStringLiteral("decrypted"), false);
    return Message(copy, Delivery::Sent);
}

QCoro::Task<QList<Message>> SecretChats::decrypt(QString chatId, QList<Message> messages) {
    const std::optional<QString> owner = owner_;
    const Guard guard = guardFor(owner.value_or(QString()));
    QList<Message> result;
    result.reserve(messages.size());
    // A chat that is not ready is opened once per call, not once per message.
    bool opened = false;
    for (const Message &message : std::as_const(messages)) {
        const QJsonObject raw = message.raw();
        if (text(raw.value(QStringLiteral("kind")), QStringLiteral("text")) != QLatin1StringView("secret")) {
            result.append(message);
            continue;
        }
        const qint64 expiresAt = number(raw.value(QStringLiteral("expires_at")));
        // An expired secret message is left out completely, so the result can be shorter than the
        // input. An expires_at of 0 means no expiry.
        if (expiresAt > 0 && QDateTime::currentMSecsSinceEpoch() >= expiresAt)
            continue;
        try {
            if (text(raw.value(QStringLiteral("chat_id"))) != chatId)
                throw ApiError(403, QStringLiteral("Нет ключа"));
            // If this open fails, its exception turns the current message into a placeholder.
            // Later ones skip the open, find no root and become placeholders too, so fifty
            // messages cost one request.
            if (!ready(chatId) && !opened) {
                opened = true;
                co_await open(chatId);
            }
            if (!owner)
                throw ApiError(401, QStringLiteral("Сеанс завершён"));
            guard.check();
            // The shared pointer keeps the buffer alive but not its content, which dropRoot() can
            // wipe. No wait may be put between this line and openNativeSecret().
            const std::shared_ptr<const SecretBuffer> root = roots_.value(chatId);
            if (!root)
                throw ApiError(403, QStringLiteral("Нет ключа"));
            const QString plain =
                openNativeSecret(*root, chatId, text(raw.value(QStringLiteral("sender_id"))),
                                 text(raw.value(QStringLiteral("client_id"))), object(raw.value(QStringLiteral("meta"))));
            guard.check();
            QJsonObject copy = raw;
            copy.insert(QStringLiteral("body"), plain);
            copy.insert(QStringLiteral("decrypted"), true);
            result.append(Message(copy, Delivery::Sent));
        } catch (...) {
            // After a reset the message is left out rather than shown to the next account.
            if (guard.self && generation_ == guard.generation)
                result.append(undecryptable(raw));
        }
    }
    co_return result;
}

QCoro::Task<QList<Message>> SecretChats::decrypt(QList<Message> messages) {
    // Consecutive messages of one chat go through together.
    QList<Message> result;
    const QPointer<SecretChats> self(this);
    qsizetype start = 0;
    while (start < messages.size()) {
        const QString chat = text(messages.at(start).raw().value(QStringLiteral("chat_id")));
        qsizetype end = start + 1;
        while (end < messages.size() && text(messages.at(end).raw().value(QStringLiteral("chat_id"))) == chat)
            ++end;
        // Chats a, a, b, a make three calls, for positions 0-1, 2 and 3, so the order of the list
        // is kept without sorting.
        result += co_await decrypt(chat, messages.mid(start, end - start));
        if (!self)
            co_return result;
        start = end;
    }
    co_return result;
}

std::function<std::unique_ptr<SecretChatService>(PevraApi &, AccountIdSource, SecureAccountState &)>
secretChatsFactory() {
    // No parent is passed, so the unique_ptr is the sole owner. The client and the store are held
    // by reference and must outlive the service.
    return [](PevraApi &api, AccountIdSource accountId, SecureAccountState &store) {
        return std::make_unique<SecretChats>(api, std::move(accountId), store);
    };
}

} // namespace pevra
