#pragma once
// One signed-in client for calls against the real server: its server client, its event stream
// feeding the call service, and the GStreamer media with the given settings.

#include "core/api/pevra_api.h"
#include "core/calls/pevra_calls.h"
#include "core/model/chat.h"
#include "server_harness.h"
#include "test_media.h"
#include "test_support.h"
#include "webrtc/native_call_media.h"

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace pevra::test {

namespace srv = pevra::server::test;

inline const std::string kCallPassword = "correct-horse-1";

struct CallClient {
    CallClient(const QString &base, const QString &login, CallMediaSettings settings = testMedia())
        : api(nullptr, base),
          calls(api, [this] { return account; },
                [settings] { return std::make_unique<NativeCallMedia>(settings); }) {
        const QJsonObject reply = await(api.request(
            QStringLiteral("/api/login"),
            QJsonValue(QJsonObject{{"username", login}, {"password", QString::fromStdString(kCallPassword)}}),
            QStringLiteral("POST")));
        account = reply.value("user").toObject().value("id").toString();
        stream = start(api.events([this](const ServerEvent &event) {
            if (event.name == QLatin1StringView("ready")) ready = true;
            if (event.name == QLatin1StringView("call") || event.name == QLatin1StringView("call-signal"))
                start(calls.handle(event));
        }));
    }
    ~CallClient() {
        calls.dispose();
        api.stopEvents();
        waitUntil([this] { return stream->done; }, std::chrono::seconds(5));
    }
    [[nodiscard]] NativeCallMedia *media() const { return dynamic_cast<NativeCallMedia *>(calls.media()); }

    PevraApi api;
    std::optional<QString> account;
    PevraCalls calls;
    bool ready = false;
    std::shared_ptr<Background<bool>> stream;
};

// A server over data with the accounts "anna" and "boris"; its base address.
inline std::unique_ptr<srv::ServerProcess> serverWithTwoAccounts(const TempDir &data, QString &base,
                                                                 std::vector<std::string> options = {}) {
    auto server = std::make_unique<srv::ServerProcess>(data.path().toStdString(), std::move(options));
    srv::Client(server->port()).signUp("anna", "Анна", kCallPassword);
    srv::Client(server->port()).signUp("boris", "Борис", kCallPassword);
    base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    return server;
}

// The direct chat of the two, as the caller's chat list would hand it to the call service.
inline Chat directChat(CallClient &from, const CallClient &to) {
    const QJsonObject chat = await(from.api.request(
        QStringLiteral("/api/chats"), QJsonValue(QJsonObject{{"peerId", *to.account}}), QStringLiteral("POST")));
    return Chat(QJsonObject{{"id", chat.value("id").toString()}, {"peer", QJsonObject{{"id", *to.account}}}});
}

} // namespace pevra::test
