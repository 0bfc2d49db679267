#pragma once
// Accounts and sessions: sign-in, registration, recovery, profile, account protection,
// devices (sessions) and preferences.

#include "areas/people/people_service.h"
#include "core/bounded_pool.h"
#include "core/context.h"
#include "core/http.h"
#include "core/kept_map.h"

#include <mutex>
#include <optional>
#include <string>

namespace pevra::server {

class MediaService;

class AccountService {
public:
    AccountService(Context &ctx, PeopleService &people, MediaService &media);

    static constexpr std::int64_t kSessionLifetimeMs = 30LL * 24 * 3600 * 1000;
    static constexpr std::int64_t kDeleteDelayMs = 7LL * 24 * 3600 * 1000;

    std::optional<SessionInfo> resolve(const Ctx &c);

    json login(Ctx &c);
    json registerUser(Ctx &c);
    json recover(Ctx &c);
    void logout(Ctx &c);
    json me(const std::string &userId) { return people_.self(userId); }
    json updateProfile(Ctx &c);

    json security(const std::string &userId);
    void changePassword(Ctx &c);
    json totpSetup(Ctx &c);
    void totpEnable(Ctx &c);
    void totpDisable(Ctx &c);
    json newRecoveryCodes(Ctx &c);
    void deletePasskey(Ctx &c);
    void scheduleDeletion(Ctx &c);
    void cancelDeletion(Ctx &c);

    json devices(Ctx &c);
    void revokeDevice(Ctx &c, const std::string &sessionId);

    static json defaultPreferences();
    json preferences(const std::string &userId);
    json updatePreferences(Ctx &c);

    // Creates an account directly (demo seed, support account). Returns its id.
    std::string createAccount(const std::string &username, const std::string &password, const std::string &name);
    // Replaces an account's password (the demo seed's reset); sessions stay.
    void setPassword(const std::string &userId, const std::string &password);
    // Deletes accounts whose scheduled deletion has come.
    void purgeDeletedAccounts();

    // Starts a session for the user and sets its cookie on the reply (sign-in, device sign-in).
    void issueSession(Ctx &c, const std::string &userId);

private:
    std::vector<std::string> issueRecoveryCodes(const std::string &userId);
    void revokeSessions(const std::string &userId, const std::string &keepSessionId);
    void requirePassword(Ctx &c, const std::string &password);
    std::string label(const std::string &userAgent) const;
    // A hash of the configured cost that no password matches, checked for unknown names.
    const std::string &decoyHash();
    // The slow password hash, on a small pool of its own; 429 when that pool is full.
    std::string hashPassword(const std::string &password);
    bool verifyPassword(const std::string &password, const std::string &hash);

    Context &ctx_;
    PeopleService &people_;
    MediaService &media_;
    std::once_flag decoyOnce_;
    std::string decoyHash_;
    BoundedPool hashing_;
    // Sessions by token hash, kept between requests until the row changes or goes; every
    // request resolves one, and reading it cost a read snapshot of its own.
    struct KeptSession {
        SessionInfo info;
        std::int64_t expiresAt = 0;
        std::uint64_t seq = 0;
    };
    KeptMap<KeptSession> kept_{100000};
};

void registerAccountRoutes(Api &api, AccountService &accounts);

} // namespace pevra::server
