#pragma once
// Sign-in by QR: a signed-out device asks, a signed-in one approves with the shown code, and the
// asking device's next poll receives its session exactly once.

#include "areas/accounts/account_service.h"
#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"

namespace pevra::server {

class DeviceLoginService {
public:
    DeviceLoginService(Context &ctx, AccountService &accounts, PeopleService &people)
        : ctx_(ctx), accounts_(accounts), people_(people) {}

    static constexpr std::int64_t kLifetimeMs = 120000;

    json create(Ctx &c);
    json poll(Ctx &c);
    void cancel(Ctx &c);
    json request(Ctx &c);
    void approve(Ctx &c);

private:
    Context &ctx_;
    AccountService &accounts_;
    PeopleService &people_;
};

void registerDeviceLoginRoutes(Api &api, DeviceLoginService &service);

} // namespace pevra::server
