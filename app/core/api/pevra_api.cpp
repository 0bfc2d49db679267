/*
 * Talks to one server origin over HTTP. Each transfer copies its time-outs, builds its address
 * with uri() and its headers with headers_(), then lets a ReplyDriver wait for the head and read
 * the body in chunks. JSON answers change the shared cookie jar through acceptCookies_(), which
 * also queues the write or deletion of the saved session; uploads, downloads and the event stream
 * only send the jar. sessionGeneration_ ties a JSON answer to the session it started in, so
 * clearSession() and close() invalidate calls still under way. The event stream has its own
 * network manager, so stopping it leaves the other transfers alone.
 */
#include "core/api/pevra_api.h"

#include "core/api/reply_driver.h"
#include "core/api/transport_error.h"
#include "core/api/url_encoding.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstdio>
#include <stdexcept>

namespace pevra {

namespace {

const QString kClosed = QStringLiteral("Соединение закрыто");
const QString kTimeout = QStringLiteral("Сервер не ответил. Проверьте соединение и повторите.");
const QString kNoConnection = QStringLiteral("Нет соединения с сервером");
const QString kTls = QStringLiteral("Не удалось проверить защищённое соединение");
const QString kTooLarge = QStringLiteral("Слишком большой ответ сервера");
const QString kBadFormat = QStringLiteral("Сервер вернул неверный формат данных. Обновите подключение.");
const QString kSessionChanged = QStringLiteral("Сеанс изменился");
const QString kEventsUnavailable = QStringLiteral("Соединение с событиями недоступно");
const QString kNoEventChannel = QStringLiteral("Сервер не открыл канал событий");
const QString kUploadTimeout = QStringLiteral("Превышено время загрузки файла");
const QString kUploadFailed = QStringLiteral("Файл не загружен");
const QString kMediaUnavailable = QStringLiteral("Файл недоступен");
const QString kFileUnreadable = QStringLiteral("Не удалось открыть файл");
const QString kFileUnwritable = QStringLiteral("Не удалось сохранить файл");

// Seconds beyond this are taken as "for a very long time" so the expiry stays a valid date.
constexpr qint64 kMaxCookieSeconds = 100LL * 365 * 24 * 3600;

// Clamped at 0, so a wait is never given a negative time.
std::chrono::milliseconds left(const QDeadlineTimer &deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// QJsonDocument holds only an object or an array at its top, so a scalar is written inside an
// array and the brackets are cut off: 5 becomes "[5]", then "5".
QByteArray jsonText(const QJsonValue &value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// A string comes back without quotes, other values as their JSON text, so an "error" of "x" reads
// x and one of 5 reads 5.
QString valueText(const QJsonValue &value) {
    if (value.isString()) return value.toString();
    return QString::fromUtf8(jsonText(value));
}

// Empty input, broken JSON and a top-level array or scalar all give nullopt; callers can't tell
// them apart.
std::optional<QJsonObject> jsonObject(const QByteArray &body) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// The request's own failure for a transport failure; anything unexpected goes on as it is.
[[noreturn]] void throwForRequest(const TransportError &error) {
    switch (error.kind()) {
    case TransportError::Kind::Timeout:
        throw ApiError(0, kTimeout, true);
    case TransportError::Kind::Connection:
        throw ApiError(0, kNoConnection, true);
    case TransportError::Kind::Tls:
        throw ApiError(0, kTls, true);
    case TransportError::Kind::Interrupted:
        throw ApiError(0, kClosed, true);
    default:
        throw error;
    }
}

// Compares exact spellings, so the caller lowercases the host first. QUrl::host() gives an IPv6
// address without brackets, hence the bare "::1".
bool isLoopbackHost(const QString &host) {
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host == QLatin1String("::1");
}

// The whole answer body within one time-out; one byte above the cap refuses it, never truncates.
QCoro::Task<QByteArray> readCappedBody(ReplyDriver &driver, std::chrono::milliseconds timeout) {
    QByteArray collected;
    // One deadline covers all chunks: with 22 s allowed and 5 s spent, the next read may wait 17
    // s. A slow trickle therefore can't extend the total.
    QDeadlineTimer deadline(timeout);
    while (auto chunk = co_await driver.read(left(deadline))) {
        // Checked before appending, so the collected body never grows past the cap. The abort
        // stops the rest of the transfer, and the error carries no transport flag.
        if (collected.size() + chunk->size() > PevraApi::kMaxResponseBytes) {
            driver.abort();
            throw ApiError(0, kTooLarge);
        }
        collected += *chunk;
    }
    co_return collected;
}

// Finds the replies as children, which works because QNetworkAccessManager parents each reply it
// creates to itself.
void abortAll(QNetworkAccessManager *client) {
    const auto replies = client->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        if (reply->isRunning()) reply->abort();
}

} // namespace

PevraApi::PevraApi(SecureSession *session, QString base, ApiTimeouts timeouts, QObject *parent)
    : QObject(parent), base_(QUrl(base, QUrl::StrictMode)), session_(session), timeouts_(timeouts),
      client_(nullptr) {
    // The address is checked before the manager is created. Credentials inside the base are
    // refused too, and plain http passes only for the hosts isLoopbackHost() lists.
    const QString scheme = base_.scheme().toLower();
    const bool allowed = base_.isValid() && !base_.host().isEmpty() && base_.userInfo().isEmpty() &&
                         (scheme == QLatin1String("https") ||
                          (scheme == QLatin1String("http") && isLoopbackHost(base_.host().toLower())));
    if (!allowed) throw std::invalid_argument("Only HTTPS or a loopback test server is allowed.");
    client_ = makeClient();
}

PevraApi::~PevraApi() {
    stopEvents();
    abortAll(client_);
}

QNetworkAccessManager *PevraApi::makeClient() {
    auto *client = new QNetworkAccessManager(this);
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return client;
}

// Yields the text that uri(), restore() and mediaHeaders() compare. The comparison is literal, so
// an address that spells out the default port differs from one that omits it.
QString PevraApi::originOf(const QUrl &url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

QString PevraApi::origin() const {
    return originOf(base_);
}

// Two checks apply after resolving: the origin must equal the base's, and the path must be the one
// that was given. "/api/a/../b" resolves to "/api/b", which still starts with "/api/" but differs
// from the given path, so it is refused.
QUrl PevraApi::uri(const QString &path) const {
    if (!path.startsWith(QLatin1String("/api/"))) throw std::invalid_argument("Expected an API path.");
    const QUrl reference(path, QUrl::StrictMode);
    const QUrl resolved = base_.resolved(reference);
    if (!resolved.isValid() || originOf(resolved) != origin())
        throw std::invalid_argument("Cross-origin request rejected.");
    // Dot segments (also percent-encoded ones, which QUrl decodes) may not move the path.
    const QString resolvedPath = resolved.path(QUrl::FullyEncoded);
    if (!resolvedPath.startsWith(QLatin1String("/api/")) ||
        resolvedPath != reference.path(QUrl::FullyEncoded))
        throw std::invalid_argument("Expected an API path.");
    return resolved;
}

// Joins the jar as "a=1; b=2" in insertion order. Expiry isn't examined here; a cookie leaves the
// jar only when an answer removes it or the session is cleared.
QByteArray PevraApi::cookieHeader() const {
    QByteArray out;
    for (const SetCookie &cookie : cookies_) {
        if (!out.isEmpty()) out += "; ";
        out += cookie.name.toUtf8() + '=' + cookie.value.toUtf8();
    }
    return out;
}

void PevraApi::headers_(QNetworkRequest &request) const {
    // Manual redirects keep these headers, the cookie among them, from being sent on to an address
    // the server names. Manual cookie control keeps Qt's own jar out, leaving cookies_ as the one
    // source.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("user-agent", kUserAgent);
    request.setRawHeader("accept", "application/json");
    request.setRawHeader("X-Pevra-Client", "web");
    if (deviceId_) request.setRawHeader("X-Pevra-Device", deviceId_->toUtf8());
    // Every address built here has the base's origin (uri() checks it), so the jar goes only there.
    if (!cookies_.isEmpty()) request.setRawHeader("cookie", cookieHeader());
}

// Not a coroutine: the value is turned into text at once and the task of requestText() is handed
// back.
QCoro::Task<QJsonObject> PevraApi::request(QString path, std::optional<QJsonValue> data, QString method) {
    std::optional<QByteArray> json;
    if (data) json = jsonText(*data);
    return requestText(std::move(path), std::move(json), std::move(method));
}

QCoro::Task<QJsonObject> PevraApi::requestText(QString path, std::optional<QByteArray> data, QString method) {
    if (closed_) throw ApiError(0, kClosed);
    // Time-outs and generation are copied before the first wait, and self tells afterwards whether
    // the object still exists. Code after a co_await must reach members through self only.
    const int generation = sessionGeneration_;
    const ApiTimeouts t = timeouts_;
    QPointer<PevraApi> self(this);

    QNetworkRequest request(uri(path));
    headers_(request);
    QByteArray body;
    if (data) {
        request.setRawHeader("content-type", "application/json; charset=utf-8");
        body = *data;
    }
    // A GET that carries data can't go through get(), which takes no body, so it is sent as a
    // custom request like the other methods.
    QNetworkReply *reply = (method == QLatin1String("GET") && !data)
                               ? client_->get(request)
                               : client_->sendCustomRequest(request, method.toLatin1(), body);
    // Caps what Qt buffers ahead of the reader at 1 MiB; the limit on the whole body is applied in
    // readCappedBody().
    reply->setReadBufferSize(1024 * 1024);
    ReplyDriver driver(reply);

    QByteArray collected;
    try {
        co_await driver.waitForHead(t.open, t.head);
        collected = co_await readCappedBody(driver, t.body);
    } catch (const TransportError &error) {
        throwForRequest(error);
    }

    const int status = driver.status();
    const std::optional<QJsonObject> object = jsonObject(collected);
    if (status >= 200 && status < 300) {
        // A 2xx without a JSON object is a failure, so a 204 with an empty body ends here.
        if (!object) throw ApiError(0, kBadFormat);
        // Must come before the cookies are taken: an answer to a request sent before
        // clearSession() would otherwise put the old session's cookies back into the jar.
        if (!self || self->sessionGeneration_ != generation) throw ApiError(0, kSessionChanged);
        co_await self->acceptCookies_(driver.setCookies(), generation);
        co_return *object;
    }
    const QJsonValue error =
        object ? object->value(QLatin1String("error")) : QJsonValue(QJsonValue::Undefined);
    // The server's own text wins when the body is an object with a non-null "error"; otherwise the
    // message names the status, such as 500.
    if (!error.isUndefined() && !error.isNull()) throw ApiError(status, valueText(error));
    throw ApiError(status, QStringLiteral("Ошибка сервера (%1)").arg(status));
}

// Cookies are matched by name alone. A known one is replaced where it stands, so the order of the
// header stays the same.
void PevraApi::storeCookie(const SetCookie &cookie) {
    for (SetCookie &existing : cookies_) {
        if (existing.name == cookie.name) {
            existing = cookie;
            return;
        }
    }
    cookies_.append(cookie);
}

void PevraApi::removeCookie(const QString &name) {
    cookies_.removeIf([&](const SetCookie &c) { return c.name == name; });
}

// Applies the answer's cookies to the jar first and then stores or deletes the saved copy once,
// after the whole list. Without new cookies, storage isn't touched.
QCoro::Task<void> PevraApi::acceptCookies_(QList<QByteArray> setCookies, int generation) {
    if (sessionGeneration_ != generation || setCookies.isEmpty()) co_return;
    const QString host = base_.host().toLower();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QByteArray &raw : setCookies) {
        std::optional<SetCookie> cookie = SetCookie::parse(QString::fromUtf8(raw));
        if (!cookie) continue;
        // A cookie naming a domain is taken only if it is the base's host, with or without a
        // leading dot. A parent domain doesn't match and the cookie is skipped.
        if (cookie->domain) {
            const QString domain = cookie->domain->toLower();
            if (domain != host && domain != QLatin1Char('.') + host) continue;
        }
        if (cookie->maxAge && *cookie->maxAge <= 0) {
            removeCookie(cookie->name);
        } else if (cookie->expires && *cookie->expires < now) {
            removeCookie(cookie->name);
        } else {
            // Saved with its absolute expiry, so that a restart does not extend it.
            if (cookie->maxAge) {
                // An hour's max-age received at 10:00 is kept as expiry 11:00. The cap is
                // 3153600000 seconds, so a huge max-age can't push the date out of range.
                cookie->expires = now.addSecs(std::min(*cookie->maxAge, kMaxCookieSeconds));
                cookie->maxAge.reset();
            }
            storeCookie(*cookie);
        }
    }
    if (persistSession_)
        co_await saveSession();
    else
        co_await deleteSavedSession();
}

// The text is a snapshot taken before waiting, so later changes to the jar belong to a later
// write. The origin goes with it for restore() to check.
QCoro::Task<void> PevraApi::saveSession() {
    if (!session_) co_return;
    QJsonArray list;
    for (const SetCookie &cookie : cookies_)
        list.append(cookie.format());
    const QJsonObject saved{{QStringLiteral("origin"), origin()}, {QStringLiteral("cookies"), list}};
    const QString text = QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact));
    SecureSession *session = session_;
    // Joining before the first wait fixes this write's place among saves and deletions. The turn
    // lives until the function ends, so the next step can't start while the write is running.
    // After the wait only locals are used.
    OrderedChain::Turn turn = sessionChain_.join();
    co_await turn.ready();
    co_await session->write(text);
}

// Takes its turn in the same chain as saveSession(); a deletion decided after a save can't be
// overtaken by that save and leave the old session stored.
QCoro::Task<void> PevraApi::deleteSavedSession() {
    if (!session_) co_return;
    SecureSession *session = session_;
    OrderedChain::Turn turn = sessionChain_.join();
    co_await turn.ready();
    co_await session->clear();
}

QCoro::Task<void> PevraApi::restore() {
    if (!session_) co_return;
    const int generation = sessionGeneration_;
    QPointer<PevraApi> self(this);
    const std::optional<QString> saved = co_await session_->read();
    // A session cleared while we were reading stays cleared.
    if (!saved || !self || self->sessionGeneration_ != generation) co_return;

    // Starts as Broken, so text that isn't JSON needs no branch of its own: "{" stays Broken,
    // while "[]" parses but isn't an object and becomes Mismatch.
    enum class Outcome { Restore, Mismatch, Broken } outcome = Outcome::Broken;
    QList<SetCookie> restored;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(saved->toUtf8(), &error);
    if (error.error == QJsonParseError::NoError) {
        const QJsonObject object = doc.object();
        const QJsonValue cookies = object.value(QLatin1String("cookies"));
        if (!doc.isObject() || object.value(QLatin1String("origin")) != QJsonValue(origin()) ||
            !cookies.isArray()) {
            outcome = Outcome::Mismatch;
        } else {
            outcome = Outcome::Restore;
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const QJsonValue &element : cookies.toArray()) {
                std::optional<SetCookie> cookie =
                    element.isString() ? SetCookie::parse(element.toString()) : std::nullopt;
                // One unreadable entry spoils the whole saved session; those already collected are
                // dropped, since restored reaches the jar only in the Restore case.
                if (!cookie) {
                    outcome = Outcome::Broken;
                    break;
                }
                // Expired entries are skipped without changing the outcome, so a session whose
                // cookies have all expired restores nothing and its saved text stays.
                if (cookie->expires && now >= *cookie->expires) continue;
                if (cookie->maxAge && *cookie->maxAge <= 0) continue;
                if (cookie->maxAge && !cookie->expires) {
                    cookie->expires = now.addSecs(std::min(*cookie->maxAge, kMaxCookieSeconds));
                    cookie->maxAge.reset();
                }
                restored.append(*cookie);
            }
        }
    }
    switch (outcome) {
    case Outcome::Restore:
        for (const SetCookie &cookie : restored)
            storeCookie(cookie);
        co_return;
    // The saved text is deleted but the jar is left as it is, unlike the Broken case, which
    // empties both.
    case Outcome::Mismatch:
        co_await deleteSavedSession();
        co_return;
    case Outcome::Broken:
        cookies_.clear();
        co_await deleteSavedSession();
        co_return;
    }
}

QCoro::Task<void> PevraApi::clearSession() {
    // Raised before anything else, so that answers and a restore() still under way find a
    // different generation and leave the emptied jar alone.
    ++sessionGeneration_;
    stopEvents();
    cookies_.clear();
    deviceId_.reset();
    co_await deleteSavedSession();
}

// Ends running transfers and makes new ones fail at their first check. The jar and the saved
// session are kept, so the next start can restore them.
void PevraApi::close() {
    closed_ = true;
    ++sessionGeneration_;
    stopEvents();
    abortAll(client_);
}

void PevraApi::stopEvents() {
    if (!eventsClient_) return;
    QNetworkAccessManager *client = eventsClient_;
    // Forgotten before the abort, because aborting can run handlers at once and these must already
    // see the stream as stopped. deleteLater() lets such handlers return before the manager goes.
    eventsClient_ = nullptr;
    abortAll(client);
    client->deleteLater();
}

QCoro::Task<void> PevraApi::events(std::function<void(const ServerEvent &)> onEvent) {
    if (closed_) throw ApiError(0, kClosed);
    stopEvents();
    QNetworkAccessManager *client = makeClient();
    eventsClient_ = client;
    // Guards this stream's own manager. A second events() call puts another one into
    // eventsClient_, and comparing the two shows the older stream that it has been replaced.
    QPointer<QNetworkAccessManager> mine(client);
    QPointer<PevraApi> self(this);
    const ApiTimeouts t = timeouts_;

    // On every end this stream's client goes, and is forgotten when it is still the current one.
    struct Forget {
        QPointer<QNetworkAccessManager> &client;
        QPointer<PevraApi> &api;
        ~Forget() {
            if (api && api->eventsClient_ == client) api->eventsClient_ = nullptr;
            if (client) {
                abortAll(client);
                client->deleteLater();
            }
        }
    } forget{mine, self};

    QNetworkRequest request(uri(QStringLiteral("/api/events")));
    headers_(request);
    // Replaces the JSON accept value that headers_() has just set, so the order of these two lines
    // matters.
    request.setRawHeader("accept", "text/event-stream");
    ReplyDriver driver(client->get(request));
    driver.reply()->setReadBufferSize(256 * 1024);

    co_await driver.waitForHead(t.open, t.head);
    const int status = driver.status();
    if (status != 200) {
        bool drained = true;
        try {
            co_await driver.drain(t.body);
        } catch (const TransportError &) {
            drained = false;
        }
        Q_UNUSED(drained);
        throw ApiError(status, kEventsUnavailable);
    }
    // Parameters and letter case are ignored: "Text/Event-Stream; charset=utf-8" is reduced to
    // "text/event-stream".
    const QByteArray mime = driver.header("content-type").split(';').first().trimmed().toLower();
    if (mime != "text/event-stream") throw ApiError(0, kNoEventChannel);

    EventParser parser;
    auto current = [&] { return self && mine && self->eventsClient_ == mine; };
    // The idle time-out starts anew for each chunk, so a stream may run without limit as long as
    // bytes keep arriving.
    while (auto chunk = co_await driver.read(t.eventsIdle)) {
        const QList<ServerEvent> events = parser.feed(*chunk);
        for (const ServerEvent &event : events) {
            // Checked before each event, not once per chunk, because onEvent may itself stop the
            // stream, open another or destroy this object.
            if (!current()) throw TransportError(TransportError::Kind::Interrupted, kClosed);
            onEvent(event);
        }
        if (parser.failed()) break;
    }
    // Finishing is skipped for a parser that has already failed. The failure is tested again
    // afterwards, since the end of input can itself turn out to be malformed.
    if (!parser.failed()) parser.finish();
    if (parser.failed())
        throw TransportError(TransportError::Kind::Malformed,
                             QStringLiteral("Сервер прислал повреждённые данные событий"));
}

QCoro::Task<QJsonObject> PevraApi::upload(QString filePath, QString kind, QString contentType,
                                          std::function<void(double)> progress) {
    if (closed_) throw ApiError(0, kClosed);
    const ApiTimeouts t = timeouts_;
    // The file is opened and measured before any request exists, so an unreadable, empty or
    // oversized one costs no traffic.
    const QFileInfo info(filePath);
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) throw ApiError(0, kFileUnreadable);
    const qint64 length = file->size();
    // The limit depends on the kind: "voice" gives 10 MiB, so 10485760 bytes still pass and one
    // more is refused. Kinds other than "voice" and "avatar" get 100.
    const int limitMiB = kind == QLatin1String("voice") ? 10 : kind == QLatin1String("avatar") ? 5 : 100;
    if (length == 0 || length > qint64(limitMiB) * 1048576)
        throw ApiError(0, QStringLiteral("Выберите файл до %1 МБ").arg(limitMiB));

    const QString query =
        QStringLiteral("kind=") + queryValue(kind) + QStringLiteral("&name=") + queryValue(info.fileName());
    QNetworkRequest request(uri(QStringLiteral("/api/uploads?") + query));
    headers_(request);
    request.setRawHeader("content-type", contentType.toUtf8());
    request.setHeader(QNetworkRequest::ContentLengthHeader, length);
    // Qt reads the body while sending, so the file must outlive this call's local scope. Ownership
    // moves from the unique_ptr to the reply, which deletes the file with itself.
    QFile *body = file.release();
    QNetworkReply *reply = client_->post(request, body);
    body->setParent(reply);
    ReplyDriver driver(reply);
    if (progress) {
        // The last reported count is shared so that it survives between signals. Only growing
        // counts up to the file's length are passed on: 250 of 1000 bytes gives 0.25, and a
        // repeated 250 gives nothing.
        auto last = std::make_shared<qint64>(0);
        QObject::connect(reply, &QNetworkReply::uploadProgress, &driver,
                         [progress, last, length](qint64 sent, qint64) {
                             if (sent <= *last || sent > length) return;
                             *last = sent;
                             progress(double(sent) / double(length));
                         });
    }

    QByteArray collected;
    try {
        co_await driver.waitSending(t.open);
    } catch (const TransportError &error) {
        if (error.kind() == TransportError::Kind::Timeout) throw; // opening: passed on as it is
        throwForRequest(error);
    }
    try {
        // Sending, the wait for the answer's head and the body each have their own limit, because
        // a large file may need far longer to go out than the answer needs to arrive.
        co_await driver.waitSent(t.uploadSend);
        co_await driver.waitHead(t.uploadHead);
        collected = co_await readCappedBody(driver, t.body);
    } catch (const TransportError &error) {
        // A time-out in any of these three steps gets the upload's own message, without the
        // transport flag that throwForRequest() sets for other failures.
        if (error.kind() == TransportError::Kind::Timeout) throw ApiError(0, kUploadTimeout);
        throwForRequest(error);
    }

    const int status = driver.status();
    const std::optional<QJsonObject> object = jsonObject(collected);
    if (status >= 200 && status < 300) {
        if (!object) throw ApiError(0, kBadFormat);
        co_return *object;
    }
    // Redirects are not followed: a 3xx is a failure like any refusal.
    const QJsonValue error =
        object ? object->value(QLatin1String("error")) : QJsonValue(QJsonValue::Undefined);
    if (!error.isUndefined() && !error.isNull()) throw ApiError(status, valueText(error));
    throw ApiError(status, kUploadFailed);
}

QCoro::Task<void> PevraApi::download(QString mediaId, QString filePath) {
    if (closed_) throw ApiError(0, kClosed);
    const ApiTimeouts t = timeouts_;
    QNetworkRequest request(uri(QStringLiteral("/api/media/") + pathSegment(mediaId)));
    headers_(request);
    QNetworkReply *reply = client_->get(request);
    reply->setReadBufferSize(256 * 1024);
    ReplyDriver driver(reply);

    co_await driver.waitForHead(t.open, t.head);
    const int status = driver.status();
    if (status != 200) {
        try {
            // The refusal's body is read off, and a transport failure during that is swallowed so
            // that the caller still gets the server's status.
            co_await driver.drain(t.body);
        } catch (const TransportError &) {
        }
        throw ApiError(status, kMediaUnavailable);
    }

    // The bytes go to a side file first, so filePath never names a half-written medium. NewOnly
    // refuses an existing file, and the owner-only permissions apply from its creation.
    const QString part = filePath + QStringLiteral(".part");
    QFile file(part);
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, owner)) {
        // A leftover of an earlier attempt; it is ours to replace.
        QFile::remove(part);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, owner)) throw ApiError(0, kFileUnwritable);
    }
    try {
        while (auto chunk = co_await driver.read(t.downloadIdle)) {
            // A short write counts as a failure, as on a full disk; without this check a truncated
            // file would be renamed into place.
            if (file.write(*chunk) != chunk->size()) throw ApiError(0, kFileUnwritable);
        }
        if (!file.flush()) throw ApiError(0, kFileUnwritable);
        // Flushed and closed before the rename, so the final name appears only once the data has
        // left Qt's buffer and the handle is gone.
        file.close();
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(filePath).constData()) != 0)
            throw ApiError(0, kFileUnwritable);
    } catch (...) {
        // Closed before removal, since Windows won't delete a file that is still open. The
        // original exception then goes on unchanged, transport failures included.
        file.close();
        QFile::remove(part);
        throw;
    }
}

QString PevraApi::mediaUrl(const QString &mediaId, bool thumb) const {
    QString path = QStringLiteral("/api/media/") + pathSegment(mediaId);
    if (thumb) path += QStringLiteral("?thumb=1");
    try {
        return uri(path).toString(QUrl::FullyEncoded);
    } catch (const std::invalid_argument &) {
        // An id that is only dots names no medium; screens show their placeholder.
        return {};
    }
}

QList<QPair<QByteArray, QByteArray>> PevraApi::mediaHeaders() const {
    if (cookies_.isEmpty()) return {};
    return {{QByteArrayLiteral("cookie"), cookieHeader()}};
}

QNetworkRequest PevraApi::mediaRequest(const QUrl &address, int transferTimeoutMs) const {
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The overload that takes the address is used here, so a picture from another origin is
    // requested without the session cookie.
    for (const auto &[name, value] : mediaHeaders(address))
        request.setRawHeader(name, value);
    request.setRawHeader("user-agent", kUserAgent);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

QList<QPair<QByteArray, QByteArray>> PevraApi::mediaHeaders(const QUrl &address) const {
    if (originOf(address) != origin()) return {};
    return mediaHeaders();
}

} // namespace pevra
