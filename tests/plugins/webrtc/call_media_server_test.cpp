// A real call between two accounts: both services with the GStreamer media, signalling through
// the real server's event streams, ICE on the loopback address, and the test sources in place
// of devices. Each side must decode the other's audio and video.

#include "core/api/pevra_api.h"
#include "core/calls/pevra_calls.h"
#include "core/model/chat.h"
#include "server_harness.h"
#include "test_support.h"
#include "test_media.h"
#include "webrtc/native_call_media.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
using namespace std::chrono_literals;

const std::string kPassword = "correct-horse-1";

// One signed-in client: its server client, its event stream and its call service.
struct Client {
    Client(const QString &base, const QString &login)
        : api(nullptr, base),
          calls(api, [this] { return account; }, [] { return std::make_unique<NativeCallMedia>(testMedia()); }) {
        const QJsonObject reply = await(api.request(
            QStringLiteral("/api/login"),
            QJsonValue(QJsonObject{{"username", login}, {"password", QString::fromStdString(kPassword)}}),
            QStringLiteral("POST")));
        account = reply.value("user").toObject().value("id").toString();
        stream = start(api.events([this](const ServerEvent &event) {
            if (event.name == QLatin1StringView("ready")) ready = true;
            if (event.name == QLatin1StringView("call") || event.name == QLatin1StringView("call-signal"))
                start(calls.handle(event));
        }));
    }
    ~Client() {
        calls.dispose();
        api.stopEvents();
        waitUntil([this] { return stream->done; }, 5s);
    }
    [[nodiscard]] NativeCallMedia *media() const { return qobject_cast<NativeCallMedia *>(calls.media()); }

    PevraApi api;
    std::optional<QString> account;
    PevraCalls calls;
    bool ready = false;
    std::shared_ptr<Background<bool>> stream;
};

TEST(CallMediaServerTest, TwoClientsConnectAndHearAndSeeEachOther) {
    TempDir data;
    srv::ServerProcess server(data.path().toStdString());
    srv::Client(server.port()).signUp("anna", "Анна", kPassword);
    srv::Client(server.port()).signUp("boris", "Борис", kPassword);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());

    Client anna(base, "anna");
    Client boris(base, "boris");
    ASSERT_TRUE(waitUntil([&] { return anna.ready && boris.ready; }));
    const QJsonObject chat = await(anna.api.request(
        QStringLiteral("/api/chats"), QJsonValue(QJsonObject{{"peerId", *boris.account}}), QStringLiteral("POST")));
    const QString chatId = chat.value("id").toString();
    ASSERT_FALSE(chatId.isEmpty());

    await(anna.calls.start(Chat(QJsonObject{{"id", chatId}, {"peer", QJsonObject{{"id", *boris.account}}}}), true));
    ASSERT_EQ(anna.calls.phase(), CallPhase::outgoing) << anna.calls.label().toStdString();
    ASSERT_TRUE(waitUntil([&] { return boris.calls.phase() == CallPhase::incoming; }));
    EXPECT_TRUE(boris.calls.video());
    await(boris.calls.accept());

    ASSERT_TRUE(waitUntil(
        [&] { return anna.calls.phase() == CallPhase::connected && boris.calls.phase() == CallPhase::connected; }, 20s))
        << anna.calls.label().toStdString() << " / " << boris.calls.label().toStdString();

    // Decoded buffers both ways, audio and video.
    const auto flowing = [](const Client &c) {
        const NativeCallMedia *m = c.media();
        return m && m->remoteAudioBuffers() >= 20 && m->remoteVideoBuffers() >= 10;
    };
    ASSERT_TRUE(waitUntil([&] { return flowing(anna) && flowing(boris); }, 15s))
        << "anna " << anna.media()->remoteAudioBuffers() << "/" << anna.media()->remoteVideoBuffers() << ", boris "
        << boris.media()->remoteAudioBuffers() << "/" << boris.media()->remoteVideoBuffers();
    EXPECT_TRUE(anna.media()->remoteRenderer()->hasStream());
    EXPECT_GT(anna.media()->remoteRenderer()->frames(), 0);
    EXPECT_EQ(anna.media()->remoteRenderer()->frame().size, QSize(320, 240));
    EXPECT_GT(boris.media()->localRenderer()->frames(), 0) << "the self-view shows the camera";

    // Long enough for the history to count a second.
    spin(1100ms);
    await(anna.calls.end());
    EXPECT_EQ(anna.calls.phase(), CallPhase::ended);
    ASSERT_TRUE(waitUntil([&] { return boris.calls.phase() == CallPhase::ended; }));
    EXPECT_EQ(boris.calls.label(), "Звонок завершён");

    const QJsonArray history = await(anna.api.request(QStringLiteral("/api/calls/history"))).value("calls").toArray();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].toObject().value("video"), true);
    EXPECT_GE(history[0].toObject().value("duration").toInt(), 1);
}

} // namespace
} // namespace pevra::test
