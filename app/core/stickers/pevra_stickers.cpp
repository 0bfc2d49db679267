/*
 * Keeps an account's sticker packs, recent emoji and display preferences in memory and syncs them
 * with the server and the local store. Requests are coroutines, and the object can be reset,
 * disposed or destroyed while one is suspended. Each therefore notes generation_ before waiting
 * and checks a guarded pointer and that number before it touches members again; reset() and
 * dispose() raise the number to cut off replies still under way. Views learn of new state through
 * the changed signal, sent by notify().
 */
#include "core/stickers/pevra_stickers.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/local_state.h"
#include "core/controller/ordered_json.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/storage/secure_account_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

namespace pevra {

// Rethrowing is the way to find the type behind an exception_ptr. The pointer must not be null, so
// packsRequest calls this only after it has caught something.
QString failureText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &e) {
        return e.message();
    } catch (...) {
        // Other failures carry no text for the user.
        return QStringLiteral("Не удалось выполнить действие. Повторите попытку.");
    }
}

// The account id is kept as a callback and asked for at each use, so a switch of account is
// noticed without telling this object.
PevraStickers::PevraStickers(PevraApi &api, AccountIdSource accountId, SecureAccountState &store, QObject *parent)
    : StickerService(parent), api_(api), accountId_(std::move(accountId)), store_(store) {}

void PevraStickers::notify() {
    if (!disposed_)
        Q_EMIT changed();
}

// Built from the server's base and the account, so accounts do not share one list of recent emoji.
QString PevraStickers::recentRecordName(const QString &accountId) const {
    return accountBucket(api_.base(), accountId) + QStringLiteral(".emoji");
}

void PevraStickers::takePacks(const QJsonObject &response) {
    packs_ = objects(response.value(QStringLiteral("packs")));
}

QCoro::Task<void> PevraStickers::refresh() {
    // A call during a running refresh returns at once and does not wait for the first one.
    // install() has a flag of its own, so the two may overlap.
    if (loading_ || disposed_)
        co_return;
    co_await packsRequest(&PevraStickers::loading_, QStringLiteral("/api/stickers"), std::nullopt,
                          QStringLiteral("GET"));
}

QCoro::Task<void> PevraStickers::install(QString packId, bool installed) {
    if (installing_ || disposed_)
        co_return;
    QJsonObject body;
    body.insert(QStringLiteral("installed"), installed);
    // The id is percent-encoded to remain one path segment: "a/b" is sent as "a%2Fb".
    co_await packsRequest(&PevraStickers::installing_,
                          QStringLiteral("/api/stickers/") + QString::fromLatin1(QUrl::toPercentEncoding(packId)),
                          QJsonValue(body), QStringLiteral("PATCH"));
}

// The member pointer selects which busy flag to hold, so both callers share one course of events.
// The other parameters are taken by value because references could dangle once the coroutine is
// suspended.
QCoro::Task<void> PevraStickers::packsRequest(bool PevraStickers::*busy, QString path, std::optional<QJsonValue> body,
                                              QString method) {
    QPointer<PevraStickers> self(this);
    const int generation = generation_;
    this->*busy = true;
    error_.reset();
    notify();
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_.request(path, body, method);
        if (self && current(generation))
            takePacks(response);
    } catch (...) {
        failure = std::current_exception();
    }
    // The pointer is tested first, since generation_ cannot be read from a destroyed object. After
    // a reset the flag is already cleared and may belong to a newer request, so an outdated one
    // must leave it alone.
    if (!self || generation_ != generation)
        co_return;
    if (failure && !disposed_)
        error_ = failureText(failure);
    this->*busy = false;
    notify();
}

QCoro::Task<void> PevraStickers::initializePreferences() {
    if (disposed_)
        co_return;
    QPointer<PevraStickers> self(this);
    const int generation = generation_;
    const std::optional<QString> id = accountId_ ? accountId_() : std::nullopt;
    if (id) {
        // A record that cannot be read or is not a list of emoji counts as empty; the
        // preferences below are fetched all the same.
        try {
            const std::optional<QString> stored = co_await store_.read(recentRecordName(*id));
            // The account is asked for again because it may have changed during the read; the
            // emoji of one account must not show up under another.
            if (self && current(generation) && (accountId_ ? accountId_() : std::nullopt) == id && stored) {
                const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
                QStringList recent;
                if (doc.isArray()) {
                    for (const QJsonValue &v : doc.array()) {
                        if (v.isString() && recent.size() < kMaxRecent)
                            recent.append(v.toString());
                    }
                }
                // A stored record that is not a JSON array ends up here as an empty list, while a
                // missing record leaves the current list untouched.
                recentEmoji_ = recent;
                notify();
            }
        } catch (...) {
        }
        if (!self || !current(generation))
            co_return;
    }
    try {
        // Preferences applied during this request raise the counter and make its reply outdated.
        // If the count was 4 here and a save has made it 5, the fetched values are dropped.
        const int taken = preferencesTaken_;
        const QJsonObject response = co_await api_.request(QStringLiteral("/api/account/security"));
        if (self && current(generation) && (accountId_ ? accountId_() : std::nullopt) == id &&
            self->preferencesTaken_ == taken)
            applyPreferences(object(response.value(QStringLiteral("preferences"))));
    } catch (...) {
    }
}

// Only an explicit false turns animation off, and only "system" selects the system style. Missing
// or unexpected values fall back to the same defaults that reset() sets.
void PevraStickers::applyPreferences(const QJsonObject &prefs) {
    const QJsonValue animation = prefs.value(QStringLiteral("sticker_animation"));
    ++preferencesTaken_;
    animation_ = !(animation.isBool() && !animation.toBool());
    emojiStyle_ = prefs.value(QStringLiteral("emoji_style")) == QJsonValue(QStringLiteral("system"))
                      ? QStringLiteral("system")
                      : QStringLiteral("illustrated");
    notify();
}

// The new values take effect only once the server's reply confirms them. Nothing is caught here,
// so a failed request reaches whoever awaits the setter.
QCoro::Task<void> PevraStickers::savePreferences(QJsonObject changes) {
    QPointer<PevraStickers> self(this);
    const int generation = generation_;
    const int taken = preferencesTaken_;
    const QJsonObject response =
        co_await api_.request(QStringLiteral("/api/account/preferences"), QJsonValue(changes), QStringLiteral("PATCH"));
    if (self && current(generation) && self->preferencesTaken_ == taken)
        applyPreferences(object(response.value(QStringLiteral("preferences"))));
}

QCoro::Task<void> PevraStickers::setAnimation(bool value) {
    QJsonObject changes;
    changes.insert(QStringLiteral("sticker_animation"), value);
    co_await savePreferences(changes);
}

QCoro::Task<void> PevraStickers::setStyle(QString style) {
    // This is a coroutine, so the exception is stored and surfaces when the caller awaits the
    // task.
    if (style != QLatin1String("illustrated") && style != QLatin1String("system"))
        throw ApiError(400, QStringLiteral("Неизвестный вид эмодзи"));
    QJsonObject changes;
    changes.insert(QStringLiteral("emoji_style"), style);
    co_await savePreferences(changes);
}

// Returns a copy of the first match in pack order, with the id of its pack added as "packId"; the
// stored pack stays unchanged.
std::optional<QJsonObject> PevraStickers::item(const QString &stickerId) const {
    for (const QJsonObject &pack : packs_) {
        const QJsonValue items = pack.value(QStringLiteral("items"));
        if (!items.isArray())
            continue;
        for (const QJsonValue &v : items.toArray()) {
            if (!v.isObject())
                continue;
            const QJsonValue id = v.toObject().value(QStringLiteral("id"));
            if (id.isString() && id.toString() == stickerId) {
                QJsonObject out = v.toObject();
                out.insert(QStringLiteral("packId"), pack.value(QStringLiteral("id")));
                return out;
            }
        }
    }
    return std::nullopt;
}

QCoro::Task<void> PevraStickers::rememberEmoji(QString glyph) {
    const std::optional<QString> id = accountId_ ? accountId_() : std::nullopt;
    // The new glyph goes first and its older entry is skipped, so nothing appears twice: with b,
    // a, c stored, choosing a gives a, b, c. At the limit the oldest entries drop off.
    QStringList next{glyph};
    for (const QString &g : std::as_const(recentEmoji_)) {
        if (g != glyph && next.size() < kMaxRecent)
            next.append(g);
    }
    recentEmoji_ = next;
    notify();
    // Without an account there is no record to write to, so the list lives in memory only.
    if (!id || disposed_)
        co_return;
    const QString name = recentRecordName(*id);
    QJsonArray array;
    for (const QString &g : next)
        array.append(g);
    const QString value = QString::fromUtf8(jsonText(array));
    SecureAccountState *store = &store_;
    // The lambda captures the store and copies of the strings, not this object. It is a named
    // local because a coroutine lambda reads its captures from the closure, which must outlive the
    // suspended body.
    const auto write = [store, name, value]() -> QCoro::Task<void> { co_await store->write(name, value); };
    try {
        co_await recentChain_.run(write);
    } catch (...) {
        // The list in memory stays; the next write still runs.
    }
}

void PevraStickers::reset() {
    // Requests under way see the new number and discard their replies. Clearing the busy flags
    // below lets a refresh for the next account start at once.
    ++generation_;
    packs_.clear();
    recentEmoji_.clear();
    error_.reset();
    loading_ = false;
    installing_ = false;
    animation_ = true;
    emojiStyle_ = QStringLiteral("illustrated");
    notify();
}

void PevraStickers::dispose() {
    // Final, unlike reset(): the flag makes refresh() and install() return at once and silences
    // notify(). The data stays in place, and existing listeners of the changed signal are
    // disconnected.
    disposed_ = true;
    ++generation_;
    disconnect(this, &StickerService::changed, nullptr, nullptr);
}

// Gives null both without a controller and when its sticker service is of another class, so
// callers have to check.
PevraStickers *stickersOf(const PevraController *controller) {
    return controller ? qobject_cast<PevraStickers *>(controller->stickers()) : nullptr;
}

std::function<std::unique_ptr<StickerService>(PevraApi &, AccountIdSource, SecureAccountState &)> stickersFactory() {
    return [](PevraApi &api, AccountIdSource accountId, SecureAccountState &store) {
        // Created without a QObject parent, so the unique_ptr is the sole owner.
        return std::make_unique<PevraStickers>(api, std::move(accountId), store);
    };
}

} // namespace pevra
