/*
 * Keeps each sign-in request as one row of device_logins, whose status goes from pending to
 * approved to consumed, or to cancelled. The asking device names its row by id and proves itself
 * with the secret, while the signed-in device finds the same row by token and confirms it with the
 * code. The two meet only in that row: approve writes who agreed, and the next poll reads it,
 * spends the row and issues the session.
 */
#include "areas/device_login/device_login_service.h"

#include "core/crypto.h"
#include "core/text.h"

namespace pevra::server {

namespace {
constexpr const char *kGone = "Запрос на вход устарел. Создайте новый QR-код.";

std::string labelOf(const std::string &userAgent) {
    if (userAgent.find("windows") != std::string::npos || userAgent.find("Windows") != std::string::npos) {
        return "ПЕВРА для Windows";
    }
    return userAgent.empty() ? "Новое устройство" : "ПЕВРА";
}
} // namespace

json DeviceLoginService::create(Ctx &c) {
    const std::int64_t now = nowMs();
    // No user is known yet, so requests are counted per client address.
    if (!ctx_.limiter.take("device-login:" + c.clientAddress(), now)) {
        fail(429, kTooMany);
    }
    const std::string id = crypto::randomId(20);
    // Only the hash of the secret is stored; poll and cancel must bring the plain value back. The
    // token stays readable because request and approve look the row up by it.
    const std::string secret = crypto::randomToken(32);
    const std::string token = crypto::randomToken(32);
    const std::string code = crypto::randomDigits(6);
    const std::int64_t expires = now + kLifetimeMs;
    {
        std::unique_lock lock(ctx_.db.mutex());
        // Rows outlive their expiry by one more lifetime: one created at 0 expires at 120000 and
        // is deleted by the first create after 240000. Until then an approval given in the last
        // seconds can still be collected, since poll tests expiry on pending rows only.
        ctx_.db.run("DELETE FROM device_logins WHERE expires_at < ?", now - kLifetimeMs);
        ctx_.db.run("INSERT INTO device_logins(id, secret_hash, token, code, label, status, created_at, expires_at) "
                    "VALUES(?,?,?,?,?,?,?,?)",
                    id, crypto::sha256Hex(secret), token, code, labelOf(c.header("User-Agent")), "pending", now,
                    expires);
    }
    return json{{"id", id}, {"secret", secret}, {"token", token}, {"code", code}, {"expires_at", expires}};
}

json DeviceLoginService::poll(Ctx &c) {
    const std::string id = bodyString(c.body, "id");
    const std::string secret = bodyString(c.body, "secret");
    std::string approvedBy;
    {
        Transaction tx(ctx_.db);
        auto st = ctx_.db.prepare("SELECT secret_hash, status, approved_by, expires_at FROM device_logins WHERE id = ?");
        st.bindAll(id);
        // An unknown id and a wrong secret get the same answer, so the caller can't tell which it
        // was.
        if (!st.step() || !crypto::constantTimeEqual(st.text(0), crypto::sha256Hex(secret))) {
            fail(410, kGone);
        }
        const std::string status = st.text(1);
        if (status == "pending" && st.integer(3) <= nowMs()) {
            fail(410, kGone);
        }
        if (status == "pending") {
            return json{{"status", "pending"}};
        }
        if (status != "approved") {
            fail(410, kGone);
        }
        approvedBy = st.optText(2).value_or("");
        // Consumed before the session exists: a second poll can never receive one.
        ctx_.db.run("UPDATE device_logins SET status = 'consumed' WHERE id = ?", id);
        tx.commit();
    }
    // The row is already spent here, so if the approving account has gone since, the device must
    // start over with a new request.
    if (approvedBy.empty() || !people_.exists(approvedBy)) {
        fail(410, kGone);
    }
    accounts_.issueSession(c, approvedBy);
    return json{{"status", "approved"}, {"user", people_.self(approvedBy)}};
}

void DeviceLoginService::cancel(Ctx &c) {
    const std::string id = bodyString(c.body, "id");
    const std::string secret = bodyString(c.body, "secret");
    std::unique_lock lock(ctx_.db.mutex());
    auto hash = ctx_.db.scalarText("SELECT secret_hash FROM device_logins WHERE id = ?", id);
    if (hash && crypto::constantTimeEqual(*hash, crypto::sha256Hex(secret))) {
        // An approval not yet collected can still be cancelled, and poll then answers 410. A wrong
        // secret changes nothing and raises no error.
        ctx_.db.run("UPDATE device_logins SET status = 'cancelled' WHERE id = ? AND status <> 'consumed'", id);
    }
}

json DeviceLoginService::request(Ctx &c) {
    const std::string token = bodyString(c.body, "token");
    if (!text::isPathSafeId(token, 43, 43)) {
        fail(400, "Неверный QR-код");
    }
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT label, code, status, expires_at FROM device_logins WHERE token = ?");
    st.bindAll(token);
    if (!st.step()) {
        fail(404, "Запрос на вход не найден");
    }
    if (st.text(2) != "pending" || st.integer(3) <= nowMs()) {
        fail(410, kGone);
    }
    return json{{"label", st.text(0)}, {"code", st.text(1)}};
}

void DeviceLoginService::approve(Ctx &c) {
    const std::string token = bodyString(c.body, "token");
    const std::string code = bodyString(c.body, "code");
    const std::int64_t now = nowMs();
    const std::string key = "device-approve:" + c.userId();
    // This only asks the limiter; a failure is recorded below when the code is wrong, so unknown
    // or expired tokens are not counted.
    if (!ctx_.limiter.allowed(key, now)) {
        fail(429, kTooMany);
    }
    Transaction tx(ctx_.db);
    auto st = ctx_.db.prepare("SELECT id, code, status, expires_at FROM device_logins WHERE token = ?");
    st.bindAll(token);
    if (!st.step()) {
        fail(404, "Запрос на вход не найден");
    }
    if (st.text(2) != "pending" || st.integer(3) <= now) {
        fail(410, kGone);
    }
    if (!crypto::constantTimeEqual(st.text(1), code)) {
        ctx_.limiter.failure(key, now);
        fail(400, "Неверный код");
    }
    ctx_.db.run("UPDATE device_logins SET status = 'approved', approved_by = ? WHERE id = ?", c.userId(), st.text(0));
    tx.commit();
}

// The asking device has no session, so its three routes are public and rest on the id and secret;
// approve needs a user to record as the approver.
void registerDeviceLoginRoutes(Api &api, DeviceLoginService &s) {
    api.post("/api/device-login", Access::Public, [&s](Ctx &c) { return s.create(c); });
    api.post("/api/device-login/poll", Access::Public, [&s](Ctx &c) { return s.poll(c); });
    api.post("/api/device-login/cancel", Access::Public, [&s](Ctx &c) {
        s.cancel(c);
        return json::object();
    });
    api.post("/api/device-login/request", Access::User, [&s](Ctx &c) { return s.request(c); });
    api.post("/api/device-login/approve", Access::User, [&s](Ctx &c) {
        s.approve(c);
        return json::object();
    });
}

} // namespace pevra::server
