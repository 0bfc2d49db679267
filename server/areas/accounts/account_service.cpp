/*
 * Handles sign-in, registration, recovery, sessions, two-step codes, preferences and account
 * deletion. The routes at the end pass each request to one method, which checks the body and the
 * rate limiter, then writes under the database lock and, where others must know, tells the hub or
 * PeopleService afterwards. Passwords, session tokens and recovery codes are stored only as
 * hashes. Password hashing is slow and runs on a small pool of its own, always outside the
 * database lock. The code relies on fail() not returning: it ends the request with the given
 * status.
 */
#include "areas/accounts/account_service.h"

#include "areas/media/media_service.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>

namespace pevra::server {

namespace {
// Used alike for an unknown login and a wrong password, so the answer does not tell which it was.
constexpr const char *kWrongCredentials = "Неверный логин или пароль";
// One address may try more often than one account: several people can share it.
constexpr int kAddressScale = 5;
// Past its limit an address or an account may try once per this interval.
constexpr std::int64_t kThrottleMs = 3000;

// Codes are compared by hash, so one typed with dashes, spaces or capitals must first be brought
// to the form that was hashed: "AB12-Cd" becomes "ab12cd".
std::string normaliseCode(const std::string &code) {
    std::string out;
    for (char ch : code) {
        if (ch == '-' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
            continue;
        }
        out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
    return out;
}

// Expects the output of normaliseCode; a capital letter fails here.
bool isRecoveryCode(const std::string &code) {
    if (code.size() != 20) {
        return false;
    }
    for (char ch : code) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

void checkNewPassword(const std::string &password) {
    // The limits apply to characters, not bytes, so ten Cyrillic letters are enough although they
    // take twenty bytes in UTF-8.
    const size_t n = text::charLength(password);
    if (n < 10 || n > 128) {
        fail(400, "Пароль должен содержать от 10 до 128 символов");
    }
}

// Returns the trimmed login with its case kept for display; uniqueness and lookups use the
// lower-case form.
std::string checkLogin(const std::string &raw) {
    const std::string login = text::trim(raw);
    if (!text::isLogin(login)) {
        fail(400, "Логин: от 3 до 24 латинских букв, цифр или _, начинается с буквы");
    }
    return login;
}

std::string checkName(const std::string &raw) {
    // Trimmed before counting, so a name made only of spaces is refused.
    const std::string name = text::trim(raw);
    const size_t n = text::charLength(name);
    if (n < 1 || n > 60) {
        fail(400, "Имя должно содержать от 1 до 60 символов");
    }
    if (!text::isDisplaySafe(name)) {
        fail(400, "Имя содержит недопустимые символы");
    }
    return name;
}

// A text field of the profile: a string or nothing; another type is refused, not taken as empty.
std::optional<std::string> profileText(const json &body, const char *key, size_t maxLength, const char *tooLong,
                                       const char *wrongType) {
    // Nothing returned means "leave the field alone", while an empty string is a value and clears
    // it. Callers must keep the two apart.
    if (!body.contains(key)) {
        return std::nullopt;
    }
    if (!body[key].is_string()) {
        fail(400, wrongType);
    }
    std::string value = text::trim(body[key].get<std::string>());
    if (text::charLength(value) > maxLength) {
        fail(400, tooLong);
    }
    return value;
}
} // namespace

namespace {
// Hashing threads and waiting places together stay at half the workers at most, so that
// requests without a password are always served.
int hashThreads(const Config &config) { return std::clamp(config.workerThreads / 4, 1, 2); }
// With 16 workers there are 2 threads and 8 - 2 = 6 waiting places, 8 in all. With 40 workers the
// queue would be 18 and is cut to 8.
int hashQueue(const Config &config) { return std::clamp(config.workerThreads / 2 - hashThreads(config), 1, 8); }
} // namespace

AccountService::AccountService(Context &ctx, PeopleService &people, MediaService &media)
    : ctx_(ctx), people_(people), media_(media), hashing_(hashThreads(ctx.config), hashQueue(ctx.config)) {
    if (ctx_.db.changesTracked()) {
        // A kept session is good until its row changes or goes, also with its account (marked
        // before the account's sessions go with it).
        ctx_.db.exec(R"SQL(
CREATE TEMP TRIGGER IF NOT EXISTS kept_session_set AFTER UPDATE ON main.sessions BEGIN
  SELECT changed('r', old.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS kept_session_out AFTER DELETE ON main.sessions BEGIN
  SELECT changed('r', old.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS kept_session_account_out BEFORE DELETE ON main.users BEGIN
  SELECT changed('r', id) FROM main.sessions WHERE user_id = old.id; END;
)SQL");
    }
}

std::string AccountService::hashPassword(const std::string &password) {
    std::string out;
    // The lambda writes to a local variable, so run() has to finish the work before it returns
    // true. False means that the pool has no place left, and the client is asked to come back
    // later.
    if (!hashing_.run([&] { out = crypto::hashPassword(password, ctx_.config.passwordCost); })) {
        fail(429, kTooMany);
    }
    return out;
}

bool AccountService::verifyPassword(const std::string &password, const std::string &hash) {
    bool ok = false;
    if (!hashing_.run([&] { ok = crypto::verifyPassword(password, hash); })) {
        fail(429, kTooMany);
    }
    return ok;
}

// The first match wins, so the order of the tests matters. A user agent with "pevra" and "windows"
// gives "ПЕВРА для Windows"; one with neither a known system nor "pevra" gives the text for an
// unknown device.
std::string AccountService::label(const std::string &ua) const {
    const std::string lower = text::asciiLower(ua);
    std::string os;
    if (lower.find("windows") != std::string::npos) {
        os = "Windows";
    } else if (lower.find("mac") != std::string::npos) {
        os = "macOS";
    } else if (lower.find("linux") != std::string::npos) {
        os = "Linux";
    } else if (lower.find("android") != std::string::npos) {
        os = "Android";
    }
    if (lower.find("pevra") != std::string::npos) {
        return os.empty() ? "ПЕВРА" : "ПЕВРА для " + os;
    }
    return os.empty() ? "Неизвестное устройство" : "Устройство " + os;
}

// Turns the session cookie into a session, or into nothing if it is missing, unknown or expired.
// Rows already read are kept in memory and reused until the change log says otherwise.
std::optional<SessionInfo> AccountService::resolve(const Ctx &c) {
    const std::string token = sessionTokenFromCookies(c.header("Cookie"));
    // An overlong token is dropped before any hashing or lookup is spent on it.
    if (token.empty() || token.size() > 128) {
        return std::nullopt;
    }
    const std::string hash = crypto::sha256Hex(token);
    // Taken before the row is read: a change that slips in between gets a higher number, so the
    // entry is thrown away at its next use. No value means that nothing may be kept now.
    const std::optional<std::uint64_t> seq = ctx_.db.keepableSince();
    std::optional<KeptSession> found;
    if (seq) {
        found = kept_.get(hash);
        // A mark newer than the entry means the row was updated or deleted since, so it is read
        // again.
        if (found && ctx_.db.changeLog().inspect(
                         [&](const auto &last) { return last('r', found->info.id) > found->seq; })) {
            found.reset();
        }
    }
    if (!found) {
        auto st =
            ctx_.db.prepare("SELECT id, user_id, device, expires_at FROM sessions WHERE token_hash = ?");
        st.bindAll(hash);
        if (!st.step()) {
            return std::nullopt;
        }
        // The 0 is a mere filler: without a sequence number the entry is not kept.
        found = KeptSession{{st.text(0), st.text(1), st.text(2)}, st.integer(3), seq.value_or(0)};
        if (seq) {
            kept_.put(hash, *found);
        }
    }
    const std::int64_t now = nowMs();
    // Needed for kept entries too, since the mere passing of time changes no row and leaves no
    // mark.
    if (found->expiresAt <= now) {
        return std::nullopt;
    }
    // Sliding lifetime, written at most about once a day per session.
    if (found->expiresAt - now < kSessionLifetimeMs - 24LL * 3600 * 1000) {
        // Reached once the remaining time is more than a day short of the full lifetime. The
        // update sets off the trigger above, so the next request reads the new expiry.
        ctx_.db.run("UPDATE sessions SET expires_at = ? WHERE id = ?", now + kSessionLifetimeMs,
                    found->info.id);
    }
    return std::move(found->info);
}

// The token itself goes only into the cookie, while the table gets its hash, so the stored rows
// cannot be used to sign in.
void AccountService::issueSession(Ctx &c, const std::string &userId) {
    const std::string token = crypto::randomToken(32);
    const std::string id = crypto::randomId(16);
    const std::int64_t now = nowMs();
    {
        std::unique_lock lock(ctx_.db.mutex());
        ctx_.db.run("INSERT INTO sessions(id, user_id, token_hash, label, device, created_at, expires_at) "
                    "VALUES(?,?,?,?,?,?,?)",
                    id, userId, crypto::sha256Hex(token), label(c.header("User-Agent")),
                    c.header("X-Pevra-Device").substr(0, 64), now, now + kSessionLifetimeMs);
    }
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it out of requests started
    // by other sites. Max-Age is in seconds, hence the division.
    std::string cookie = std::string(kSessionCookie) + "=" + token +
                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kSessionLifetimeMs / 1000);
    // Added only with TLS, because browsers hold back a Secure cookie on plain HTTP and the
    // sign-in would not last.
    if (ctx_.https) {
        cookie += "; Secure";
    }
    c.res.set_header("Set-Cookie", cookie);
    // Lets the rest of this request see the user as signed in.
    c.session = SessionInfo{id, userId, c.header("X-Pevra-Device")};
}

std::vector<std::string> AccountService::issueRecoveryCodes(const std::string &userId) {
    std::vector<std::string> codes;
    std::unique_lock lock(ctx_.db.mutex());
    // The new set replaces the old one, so earlier codes stop working at once. The plain codes
    // exist only in the returned list and cannot be shown again.
    ctx_.db.run("DELETE FROM recovery_codes WHERE user_id = ?", userId);
    for (int i = 0; i < 10; ++i) {
        codes.push_back(crypto::randomHex(20));
        ctx_.db.run("INSERT INTO recovery_codes(user_id, code_hash) VALUES(?,?)", userId,
                    crypto::sha256Hex(codes.back()));
    }
    return codes;
}

// An empty keepSessionId spares no session, since no session has an empty id.
void AccountService::revokeSessions(const std::string &userId, const std::string &keepSessionId) {
    std::vector<std::string> ids;
    {
        std::unique_lock lock(ctx_.db.mutex());
        // The ids are collected before the delete, because they are needed afterwards to end live
        // connections.
        auto st = ctx_.db.prepare("SELECT id FROM sessions WHERE user_id = ? AND id <> ?");
        st.bindAll(userId, keepSessionId);
        while (st.step()) {
            ids.push_back(st.text(0));
        }
        ctx_.db.run("DELETE FROM sessions WHERE user_id = ? AND id <> ?", userId, keepSessionId);
    }
    // Done after the lock is released, so the hub is not called while the database is held.
    for (const auto &id : ids) {
        ctx_.hub.logoutSession(id);
    }
}

// Asks for the password again before a sensitive change. Failures count per user rather than per
// address, so changing the address gives no new attempts.
void AccountService::requirePassword(Ctx &c, const std::string &password) {
    const std::string key = "password:" + c.userId();
    if (!ctx_.limiter.allowed(key, nowMs())) {
        fail(429, kTooMany);
    }
    std::string hash;
    {
        // Held only for the read; the slow comparison follows without the lock.
        std::unique_lock lock(ctx_.db.mutex());
        hash = ctx_.db.scalarText("SELECT password_hash FROM users WHERE id = ?", c.userId()).value_or("");
    }
    if (!verifyPassword(password, hash)) {
        ctx_.limiter.failure(key, nowMs());
        fail(403, "Неверный пароль");
    }
}

// Does not check login, password or name: registerUser does that first, while the server's own
// start-up code passes fixed logins and names.
std::string AccountService::createAccount(const std::string &username, const std::string &password,
                                          const std::string &name) {
    const std::string hash = hashPassword(password);
    const std::string id = crypto::randomId(16);
    // One random byte with its top bit cleared gives a colour number from 0 to 127: 0xC5 becomes
    // 0x45, which is 69.
    const std::string color = crypto::randomBytes(1);
    Transaction tx(ctx_.db);
    // Check and insert share one transaction, so two requests for the same name cannot both pass.
    // "Anna" and "anna" count as the same login.
    if (ctx_.db.scalar("SELECT 1 FROM users WHERE username_lc = ?", text::asciiLower(username))) {
        fail(409, "Этот логин уже занят");
    }
    ctx_.db.run("INSERT INTO users(id, username, username_lc, name, color, password_hash, created_at) "
                "VALUES(?,?,?,?,?,?,?)",
                id, username, text::asciiLower(username), name, static_cast<std::int64_t>(color[0] & 0x7F), hash,
                nowMs());
    tx.commit();
    return id;
}

json AccountService::login(Ctx &c) {
    const std::string username = text::trim(bodyString(c.body, "username"));
    const std::string password = bodyString(c.body, "password");
    const std::string otp = text::trim(bodyString(c.body, "otp"));
    // Ten characters is the least registration accepts, so a shorter password is refused without
    // hashing and without counting as a failure.
    if (username.empty() || text::charLength(password) < 10) {
        fail(401, kWrongCredentials);
    }
    const std::string lc = text::asciiLower(username);
    // Failures count three ways: this account from this address (the only lockout), this
    // address and this account overall (both only slow down, so that neither an attacker
    // elsewhere nor a neighbour behind the same address can shut the owner out).
    const std::string pairKey = "login:" + lc + "@" + c.clientAddress();
    const std::string accountKey = "login-account:" + lc;
    const std::string addrKey = "login-addr:" + c.clientAddress();
    const std::int64_t now = nowMs();
    // The account-wide brake applies only if this address has already failed on this account. Many
    // failures elsewhere therefore do not slow the owner's first try from a fresh address.
    if (!ctx_.limiter.allowed(pairKey, now) ||
        ctx_.limiter.throttled(addrKey, now, kAddressScale, kThrottleMs) ||
        (ctx_.limiter.count(pairKey, now) > 0 && ctx_.limiter.throttled(accountKey, now, 1, kThrottleMs))) {
        fail(429, kTooMany);
    }
    std::string id;
    std::string hash;
    std::optional<std::string> totp;
    {
        // The lock ends with this block, before the slow comparison.
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare("SELECT id, password_hash, totp_secret FROM users WHERE username_lc = ?");
        st.bindAll(lc);
        if (st.step()) {
            id = st.text(0);
            hash = st.text(1);
            totp = st.optText(2);
        }
    }
    // An unknown name costs the same hash work as a wrong password, so timing does not tell
    // which names exist.
    const bool verified = verifyPassword(password, id.empty() ? decoyHash() : hash);
    if (id.empty() || !verified) {
        ctx_.limiter.failure(pairKey, now);
        ctx_.limiter.failure(accountKey, now);
        ctx_.limiter.failure(addrKey, now);
        fail(401, kWrongCredentials);
    }
    // Reached only with the right password, so the answers below reveal the second step to nobody
    // else.
    if (totp && !totp->empty()) {
        // Not counted as a failure: this reply is how a client learns that it has to ask for a
        // code.
        if (otp.empty()) {
            fail(401, "Введите код из приложения-аутентификатора");
        }
        if (!crypto::totpVerify(*totp, otp, now)) {
            // Counts for the pair and the account, so six-digit guesses run into the same limits
            // as passwords. The address is not charged, as the password was right.
            ctx_.limiter.failure(pairKey, now);
            ctx_.limiter.failure(accountKey, now);
            fail(401, "Неверный код");
        }
    }
    // Only the pair starts afresh; failures of the account and the address stay, as they may come
    // from other people.
    ctx_.limiter.reset(pairKey);
    issueSession(c, id);
    log::info("sign-in of user " + id);
    return json{{"user", people_.self(id)}};
}

// Made at first need with the configured cost, so checking against it takes as long as checking a
// real hash. If hashing is refused because the pool is full, the exception leaves the once flag
// unset and the next call tries again.
const std::string &AccountService::decoyHash() {
    std::call_once(decoyOnce_, [this] {
        decoyHash_ = hashPassword(crypto::randomToken(16));
    });
    return decoyHash_;
}

json AccountService::registerUser(Ctx &c) {
    const std::string username = checkLogin(bodyString(c.body, "username"));
    const std::string password = bodyString(c.body, "password");
    checkNewPassword(password);
    const std::string name = checkName(bodyString(c.body, "name"));
    // Placed after the checks, so a mistyped form does not use up an attempt, and before the
    // costly hashing.
    if (!ctx_.limiter.take("register:" + c.clientAddress(), nowMs())) {
        fail(429, kTooMany);
    }
    const std::string id = createAccount(username, password, name);
    // The reply below is the only time the user sees these codes.
    const auto codes = issueRecoveryCodes(id);
    issueSession(c, id);
    log::info("registered user " + id);
    return json{{"user", people_.self(id)}, {"recoveryCodes", codes}};
}

json AccountService::recover(Ctx &c) {
    const std::string username = text::trim(bodyString(c.body, "username"));
    const std::string password = bodyString(c.body, "password");
    const std::string code = normaliseCode(text::trim(bodyString(c.body, "code")));
    checkNewPassword(password);
    // A malformed code is refused before the limiter is asked and costs no attempt.
    if (!isRecoveryCode(code)) {
        fail(400, "Код восстановления: 20 символов 0-9 и a-f");
    }
    const std::string lc = text::asciiLower(username);
    // Counted as sign-in counts: only this account from this address is shut out; the address
    // and the account overall are slowed down, so guesses from elsewhere cannot lock the owner out.
    const std::string pairKey = "recover:" + lc + "@" + c.clientAddress();
    const std::string accountKey = "recover-account:" + lc;
    const std::string addrKey = "recover-addr:" + c.clientAddress();
    const std::int64_t now = nowMs();
    if (!ctx_.limiter.allowed(pairKey, now) ||
        ctx_.limiter.throttled(addrKey, now, kAddressScale, kThrottleMs) ||
        (ctx_.limiter.count(pairKey, now) > 0 && ctx_.limiter.throttled(accountKey, now, 1, kThrottleMs))) {
        fail(429, kTooMany);
    }
    // Hashed before the transaction opens, so the database is not held during the slow part.
    const std::string newHash = hashPassword(password);
    std::string id;
    {
        Transaction tx(ctx_.db);
        id = ctx_.db.scalarText("SELECT id FROM users WHERE username_lc = ?", lc).value_or("");
        // An unknown login and a wrong code are counted and answered the same way.
        if (id.empty() ||
            !ctx_.db.scalar("SELECT 1 FROM recovery_codes WHERE user_id = ? AND code_hash = ?", id,
                            crypto::sha256Hex(code))) {
            ctx_.limiter.failure(pairKey, now);
            ctx_.limiter.failure(accountKey, now);
            ctx_.limiter.failure(addrKey, now);
            fail(401, "Неверный логин или код восстановления");
        }
        // Using up the code and setting the password succeed or fail together, so a code cannot be
        // spent without effect or used twice. Passkeys go as well, since whoever held the account
        // may have added them.
        ctx_.db.run("DELETE FROM recovery_codes WHERE user_id = ? AND code_hash = ?", id, crypto::sha256Hex(code));
        ctx_.db.run("UPDATE users SET password_hash = ? WHERE id = ?", newHash, id);
        ctx_.db.run("DELETE FROM passkeys WHERE user_id = ?", id);
        tx.commit();
    }
    // Has to come before issueSession, or the new session would be deleted along with the old
    // ones.
    revokeSessions(id, "");
    const auto codes = issueRecoveryCodes(id);
    issueSession(c, id);
    log::info("recovered user " + id);
    return json{{"user", people_.self(id)}, {"recoveryCodes", codes}};
}

// The cookie is cleared even without a valid session, so a client with an expired one also ends up
// signed out.
void AccountService::logout(Ctx &c) {
    if (c.session) {
        {
            std::unique_lock lock(ctx_.db.mutex());
            ctx_.db.run("DELETE FROM sessions WHERE id = ?", c.sessionId());
        }
        ctx_.hub.logoutSession(c.sessionId());
    }
    // Name and Path must match those set in issueSession, or the browser would keep the old cookie
    // beside this one.
    c.res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                       (ctx_.https ? "; Secure" : ""));
}

// All fields are checked before the transaction starts, so one bad field leaves the whole profile
// unchanged. Keys missing from the body are left as they are.
json AccountService::updateProfile(Ctx &c) {
    const std::string &uid = c.userId();
    const json &b = c.body;
    std::optional<std::string> name;
    bool avatarGiven = false;
    std::optional<std::string> avatar;
    if (b.contains("name")) {
        name = checkName(bodyString(b, "name"));
    }
    const auto status = profileText(b, "status", 100, "Статус не длиннее 100 символов", "Статус должен быть текстом");
    const auto bio =
        profileText(b, "bio", 500, "Текст «О себе» не длиннее 500 символов", "Текст «О себе» должен быть текстом");
    if (b.contains("avatar_id")) {
        // Tells "not mentioned" from "remove": null or an empty string sets this flag with no
        // avatar, and the update then writes NULL.
        avatarGiven = true;
        if (b["avatar_id"].is_string() && !b["avatar_id"].get<std::string>().empty()) {
            avatar = b["avatar_id"].get<std::string>();
            // Only an upload of this user made for the purpose "avatar" is accepted, so nobody can
            // show another person's file.
            if (!media_.isOwnUpload(uid, *avatar, "avatar")) {
                fail(403, "Фотография профиля недоступна");
            }
        } else if (!b["avatar_id"].is_null() && !b["avatar_id"].is_string()) {
            fail(400, "Неверная фотография профиля");
        }
    }
    {
        Transaction tx(ctx_.db);
        if (name) {
            ctx_.db.run("UPDATE users SET name = ? WHERE id = ?", *name, uid);
        }
        if (status) {
            ctx_.db.run("UPDATE users SET status = ? WHERE id = ?", *status, uid);
        }
        if (bio) {
            ctx_.db.run("UPDATE users SET bio = ? WHERE id = ?", *bio, uid);
        }
        if (avatarGiven) {
            ctx_.db.run("UPDATE users SET avatar_id = ? WHERE id = ?", avatar, uid);
        }
        tx.commit();
    }
    // Sent after the commit, so that what others are told is already stored.
    people_.announceProfile(uid);
    return json{{"user", people_.self(uid)}};
}

// Also serves as the list of known settings: preferences() ignores a stored key that does not
// occur here.
json AccountService::defaultPreferences() {
    return json{{"sticker_animation", true}, {"emoji_style", "illustrated"}, {"push_enabled", true},
                {"groups", true},            {"direct", true},               {"preview", true}};
}

json AccountService::preferences(const std::string &userId) {
    json prefs = defaultPreferences();
    std::unique_lock lock(ctx_.db.mutex());
    // Stored values are laid over the defaults, so a setting the user's row does not have yet
    // shows its default. Stored text that is not an object changes nothing.
    if (auto stored = ctx_.db.scalarText("SELECT data FROM preferences WHERE user_id = ?", userId)) {
        json s = parseJson(*stored);
        if (s.is_object()) {
            for (auto it = s.begin(); it != s.end(); ++it) {
                if (prefs.contains(it.key())) {
                    prefs[it.key()] = it.value();
                }
            }
        }
    }
    return prefs;
}

json AccountService::updatePreferences(Ctx &c) {
    // Starts from the complete set, so a body with one key changes that key alone. Unknown keys
    // are skipped, while a bad value ends the request before anything is written.
    json prefs = preferences(c.userId());
    for (auto it = c.body.begin(); it != c.body.end(); ++it) {
        const std::string &k = it.key();
        if (k == "emoji_style") {
            if (!it->is_string() || (*it != "illustrated" && *it != "system")) {
                fail(400, "Неизвестный стиль эмодзи");
            }
            prefs[k] = *it;
        } else if (k == "sticker_animation" || k == "push_enabled" || k == "groups" || k == "direct" ||
                   k == "preview") {
            if (!it->is_boolean()) {
                fail(400, "Неверное значение настройки");
            }
            prefs[k] = *it;
        }
    }
    {
        Transaction tx(ctx_.db);
        // One row per user holds the whole set; the conflict clause replaces it.
        ctx_.db.run("INSERT INTO preferences(user_id, data) VALUES(?,?) "
                    "ON CONFLICT(user_id) DO UPDATE SET data = excluded.data",
                    c.userId(), prefs.dump());
        tx.commit();
    }
    // Carries the complete set, so the user's other devices can take it over without asking.
    ctx_.hub.toUser(c.userId(), "preferences", prefs);
    return json{{"preferences", prefs}};
}

json AccountService::security(const std::string &userId) {
    std::unique_lock lock(ctx_.db.mutex());
    // NULL and an empty string both mean that two-step sign-in is off. A secret still waiting in
    // totp_pending does not count.
    const bool totp = !ctx_.db.scalarText("SELECT totp_secret FROM users WHERE id = ?", userId).value_or("").empty();
    const auto remaining = ctx_.db.scalar("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ?", userId).value_or(0);
    json passkeys = json::array();
    auto st = ctx_.db.prepare("SELECT id, name, created_at FROM passkeys WHERE user_id = ? ORDER BY created_at");
    st.bindAll(userId);
    while (st.step()) {
        passkeys.push_back(json{{"id", st.text(0)}, {"name", st.text(1)}, {"created_at", st.integer(2)}});
    }
    const auto deleteAt = ctx_.db.scalar("SELECT delete_at FROM users WHERE id = ?", userId).value_or(0);
    // preferences() locks the database mutex again while this method holds it, so that mutex has
    // to be recursive.
    return json{{"totp", totp},         {"recovery_remaining", remaining}, {"passkeys", passkeys},
                {"delete_at", deleteAt}, {"preferences", preferences(userId)}};
}

// Neither checks the length nor ends sessions; both are up to the caller, as in changePassword.
void AccountService::setPassword(const std::string &userId, const std::string &password) {
    const std::string hash = hashPassword(password);
    Transaction tx(ctx_.db);
    ctx_.db.run("UPDATE users SET password_hash = ? WHERE id = ?", hash, userId);
    tx.commit();
}

void AccountService::changePassword(Ctx &c) {
    const std::string password = bodyString(c.body, "password");
    // The cheap check comes first, so a password that is too short costs neither hashing nor an
    // attempt.
    checkNewPassword(password);
    requirePassword(c, bodyString(c.body, "oldPassword"));
    setPassword(c.userId(), password);
    // Other sessions end only on request, and the current one always stays.
    if (bodyBool(c.body, "revokeOthers").value_or(false)) {
        revokeSessions(c.userId(), c.sessionId());
    }
}

// The secret waits in totp_pending, which sign-in does not look at, so a setup left halfway cannot
// lock anyone out. Starting again replaces it.
json AccountService::totpSetup(Ctx &c) {
    requirePassword(c, bodyString(c.body, "password"));
    // 20 bytes are 160 bits, which base32 writes as 32 characters.
    const std::string secret = crypto::base32(crypto::randomBytes(20));
    {
        Transaction tx(ctx_.db);
        ctx_.db.run("UPDATE users SET totp_pending = ? WHERE id = ?", secret, c.userId());
        tx.commit();
    }
    return json{{"secret", secret}};
}

// A correct code proves that the user's app holds the secret before sign-in begins to demand it.
// No password is asked, as totpSetup already required one.
void AccountService::totpEnable(Ctx &c) {
    const std::string code = text::trim(bodyString(c.body, "code"));
    const std::string key = "totp:" + c.userId();
    if (!ctx_.limiter.allowed(key, nowMs())) {
        fail(429, kTooMany);
    }
    Transaction tx(ctx_.db);
    const std::string pending =
        ctx_.db.scalarText("SELECT totp_pending FROM users WHERE id = ?", c.userId()).value_or("");
    if (pending.empty()) {
        fail(400, "Сначала начните настройку");
    }
    if (!crypto::totpVerify(pending, code, nowMs())) {
        ctx_.limiter.failure(key, nowMs());
        fail(400, "Неверный код");
    }
    // Right-hand sides in SQL see the old row, so the secret is moved before its source is
    // cleared, in a single statement.
    ctx_.db.run("UPDATE users SET totp_secret = totp_pending, totp_pending = NULL WHERE id = ?", c.userId());
    tx.commit();
}

void AccountService::totpDisable(Ctx &c) {
    requirePassword(c, bodyString(c.body, "password"));
    // Same counter as in totpEnable, so wrong codes in either place add up.
    const std::string key = "totp:" + c.userId();
    if (!ctx_.limiter.allowed(key, nowMs())) {
        fail(429, kTooMany);
    }
    Transaction tx(ctx_.db);
    const std::string secret = ctx_.db.scalarText("SELECT totp_secret FROM users WHERE id = ?", c.userId()).value_or("");
    if (secret.empty()) {
        fail(400, "Двухэтапная проверка не включена");
    }
    if (!crypto::totpVerify(secret, text::trim(bodyString(c.body, "code")), nowMs())) {
        ctx_.limiter.failure(key, nowMs());
        fail(400, "Неверный код");
    }
    // The pending secret goes too, so a setup begun earlier cannot be finished with its old
    // secret.
    ctx_.db.run("UPDATE users SET totp_secret = NULL, totp_pending = NULL WHERE id = ?", c.userId());
    tx.commit();
}

json AccountService::newRecoveryCodes(Ctx &c) {
    requirePassword(c, bodyString(c.body, "password"));
    return json{{"codes", issueRecoveryCodes(c.userId())}};
}

void AccountService::deletePasskey(Ctx &c) {
    requirePassword(c, bodyString(c.body, "password"));
    Transaction tx(ctx_.db);
    // The user id in the condition makes another person's key look the same as one that does not
    // exist.
    ctx_.db.run("DELETE FROM passkeys WHERE id = ? AND user_id = ?", bodyString(c.body, "id"), c.userId());
    // Refers to the statement just run, so no other write may come between.
    if (ctx_.db.changes() == 0) {
        fail(404, "Ключ входа не найден");
    }
    tx.commit();
}

// Only sets the date; purgeDeletedAccounts does the work later. Until then the user can sign in
// and cancel.
void AccountService::scheduleDeletion(Ctx &c) {
    requirePassword(c, bodyString(c.body, "password"));
    {
        Transaction tx(ctx_.db);
        ctx_.db.run("UPDATE users SET delete_at = ? WHERE id = ?", nowMs() + kDeleteDelayMs, c.userId());
        tx.commit();
    }
    revokeSessions(c.userId(), c.sessionId());
}

void AccountService::cancelDeletion(Ctx &c) {
    Transaction tx(ctx_.db);
    // Zero stands for "not scheduled", which is why the purge asks for delete_at > 0.
    ctx_.db.run("UPDATE users SET delete_at = 0 WHERE id = ?", c.userId());
    tx.commit();
}

// Called from the maintenance thread. Each account has its own transaction, so a failure leaves
// the accounts already purged done and the rest for a later round.
void AccountService::purgeDeletedAccounts() {
    std::vector<std::string> users;
    {
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare("SELECT id FROM users WHERE delete_at > 0 AND delete_at <= ?");
        st.bindAll(nowMs());
        while (st.step()) {
            users.push_back(st.text(0));
        }
    }
    for (const auto &u : users) {
        // Ends the live connections first; deleting the user's row alone would not tell the hub.
        revokeSessions(u, "");
        Transaction tx(ctx_.db);
        // Messages go before their chats, because this query finds the direct chats in rows that
        // the next statement removes. The other person loses the conversation as well.
        ctx_.db.run("DELETE FROM messages WHERE chat_id IN (SELECT chat_id FROM chat_members WHERE user_id = ?) "
                    "AND chat_id IN (SELECT id FROM chats WHERE kind = 'direct')",
                    u);
        ctx_.db.run("DELETE FROM chats WHERE kind = 'direct' AND id IN (SELECT chat_id FROM chat_members WHERE user_id = ?)",
                    u);
        ctx_.db.run("DELETE FROM users WHERE id = ?", u);
        tx.commit();
        log::info("deleted user " + u);
    }
}

json AccountService::devices(Ctx &c) {
    std::unique_lock lock(ctx_.db.mutex());
    // Expired sessions can still have a row, so they are filtered out here, as resolve() would
    // refuse them.
    auto st = ctx_.db.prepare("SELECT id, label, created_at FROM sessions WHERE user_id = ? AND expires_at > ? "
                              "ORDER BY created_at DESC");
    st.bindAll(c.userId(), nowMs());
    json list = json::array();
    while (st.step()) {
        list.push_back(json{{"id", st.text(0)},
                            {"label", st.text(1)},
                            {"current", st.text(0) == c.sessionId()},
                            {"created_at", st.integer(2)}});
    }
    return json{{"devices", list}};
}

void AccountService::revokeDevice(Ctx &c, const std::string &sessionId) {
    {
        Transaction tx(ctx_.db);
        // The user id in the condition keeps people from ending sessions of others. The current
        // session may be named too, which signs the caller out.
        ctx_.db.run("DELETE FROM sessions WHERE id = ? AND user_id = ?", sessionId, c.userId());
        if (ctx_.db.changes() == 0) {
            fail(404, "Сеанс не найден");
        }
        tx.commit();
    }
    // Only after the commit, so that a dropped client cannot come back with the same session.
    ctx_.hub.logoutSession(sessionId);
}

void registerAccountRoutes(Api &api, AccountService &a) {
    // Adapts methods that return nothing: the client gets an empty JSON object. The function is
    // captured by value, because the wrapper lives on after this call.
    const auto none = [](auto fn) {
        return [fn](Ctx &c) {
            fn(c);
            return json::object();
        };
    };
    // The handlers refer to the service itself, so it must outlive the Api. Public routes have to
    // work without a session, and that includes signing out.
    api.post("/api/login", Access::Public, [&](Ctx &c) { return a.login(c); });
    api.post("/api/register", Access::Public, [&](Ctx &c) { return a.registerUser(c); });
    api.post("/api/recover", Access::Public, [&](Ctx &c) { return a.recover(c); });
    api.post("/api/logout", Access::Public, none([&](Ctx &c) { a.logout(c); }));
    api.get("/api/me", Access::User, [&](Ctx &c) { return json{{"user", a.me(c.userId())}}; });
    api.patch("/api/profile", Access::User, [&](Ctx &c) { return a.updateProfile(c); });

    api.get("/api/account/security", Access::User, [&](Ctx &c) { return a.security(c.userId()); });
    api.patch("/api/account/preferences", Access::User, [&](Ctx &c) { return a.updatePreferences(c); });
    api.patch("/api/account/password", Access::User, none([&](Ctx &c) { a.changePassword(c); }));
    api.post("/api/account/totp/setup", Access::User, [&](Ctx &c) { return a.totpSetup(c); });
    api.post("/api/account/totp/enable", Access::User, none([&](Ctx &c) { a.totpEnable(c); }));
    api.del("/api/account/totp", Access::User, none([&](Ctx &c) { a.totpDisable(c); }));
    api.post("/api/account/recovery", Access::User, [&](Ctx &c) { return a.newRecoveryCodes(c); });
    api.del("/api/passkeys", Access::User, none([&](Ctx &c) { a.deletePasskey(c); }));
    api.post("/api/account/delete", Access::User, none([&](Ctx &c) { a.scheduleDeletion(c); }));
    api.del("/api/account/delete", Access::User, none([&](Ctx &c) { a.cancelDeletion(c); }));

    api.get("/api/devices", Access::User, [&](Ctx &c) { return a.devices(c); });
    // The pattern limits the id to 64 URL-friendly characters; the part in brackets reaches the
    // handler as path(1).
    api.del(R"(/api/devices/([A-Za-z0-9_-]{1,64}))", Access::User, none([&](Ctx &c) { a.revokeDevice(c, c.path(1)); }));
}

} // namespace pevra::server
