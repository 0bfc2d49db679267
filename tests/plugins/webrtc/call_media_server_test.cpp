// A real call between two accounts: both services with the GStreamer media, signalling through
// the real server's event streams, ICE on the loopback address, and the test sources in place
// of devices. Each side must decode the other's audio and video.

#include "call_client.h"
#include "ui/calls/call_overlay.h"
#include "ui/kit/design.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;

TEST(CallMediaServerTest, TwoClientsConnectAndHearAndSeeEachOther) {
    TempDir data;
    QString base;
    const auto server = serverWithTwoAccounts(data, base);
    CallClient anna(base, "anna");
    CallClient boris(base, "boris");
    ASSERT_TRUE(waitUntil([&] { return anna.ready && boris.ready; }));
    await(anna.calls.start(directChat(anna, boris), true));
    ASSERT_EQ(anna.calls.phase(), CallPhase::outgoing) << anna.calls.label().toStdString();
    ASSERT_TRUE(waitUntil([&] { return boris.calls.phase() == CallPhase::incoming; }));
    EXPECT_TRUE(boris.calls.video());
    await(boris.calls.accept());

    ASSERT_TRUE(waitUntil(
        [&] { return anna.calls.phase() == CallPhase::connected && boris.calls.phase() == CallPhase::connected; }, 20s))
        << anna.calls.label().toStdString() << " / " << boris.calls.label().toStdString();

    // Decoded buffers both ways, audio and video.
    const auto flowing = [](const CallClient &c) {
        const NativeCallMedia *m = c.media();
        return m && m->remoteAudioBuffers() >= 20 && m->remoteVideoBuffers() >= 10;
    };
    ASSERT_TRUE(waitUntil([&] { return flowing(anna) && flowing(boris); }, 15s))
        << "anna " << anna.media()->remoteAudioBuffers() << "/" << anna.media()->remoteVideoBuffers() << ", boris "
        << boris.media()->remoteAudioBuffers() << "/" << boris.media()->remoteVideoBuffers();
    EXPECT_TRUE(anna.media()->remoteRenderer()->hasStream());
    // Frames reach the renderers through the UI thread's queue, a moment after they are decoded.
    EXPECT_TRUE(waitUntil([&] { return anna.media()->remoteRenderer()->frames() > 0; }, 5s));
    EXPECT_EQ(anna.media()->remoteRenderer()->frame().size, QSize(320, 240));
    EXPECT_TRUE(waitUntil([&] { return boris.media()->localRenderer()->frames() > 0; }, 5s))
        << "the self-view shows the camera";

    // With PEVRA_CALL_SHOTS set, the overlay of the caller with the real test pictures.
    if (const QString dir = qEnvironmentVariable("PEVRA_CALL_SHOTS"); !dir.isEmpty()) {
        QWidget window;
        window.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&window, pevraTheme(false));
        window.resize(1000, 700);
        auto *overlay = new CallOverlay(&anna.calls, &anna.api, &window);
        overlay->setAlert([] {});
        overlay->setGeometry(window.rect());
        window.show();
        spin(300ms);
        QDir().mkpath(dir);
        window.grab().save(dir + QStringLiteral("/connected-video-test-sources.png"));
    }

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

// Relay-only ICE through a TURN server on loopback, with the short-lived credentials the
// messenger server hands out from its shared secret.
TEST(CallMediaServerTest, ARelayOnlyCallConnectsThroughTurn) {
    const QString turnserver = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (turnserver.isEmpty()) GTEST_SKIP() << "turnserver is not installed (scripts/setup installs coturn)";
    TempDir data;
    quint16 port = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    const QByteArray secret = "turn-test-secret-" + QByteArray::number(port);
    QFile secretFile(data.file(QStringLiteral("turn.secret")));
    ASSERT_TRUE(secretFile.open(QIODevice::WriteOnly));
    secretFile.write(secret + "\n");
    secretFile.close();
    QProcess turn;
    turn.setProcessChannelMode(QProcess::MergedChannels);
    turn.start(turnserver, {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + QString::number(port),
                            "--use-auth-secret",
                            "--static-auth-secret=" + QString::fromLatin1(secret), "--realm=pevra.test", "--no-tls",
                            "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-tcp-relay", "--log-file=stdout",
                            "--simple-log", "--verbose",
                            // Everything it writes stays in the test's folder.
                            "--pidfile=" + data.file(QStringLiteral("turn.pid")), "--db=" + data.file(QStringLiteral("turndb"))});
    QByteArray turnLog;
    QObject::connect(&turn, &QProcess::readyRead, [&] { turnLog += turn.readAll(); });
    ASSERT_TRUE(turn.waitForStarted(5000));
    // The clients gather their relay candidates once: the relay must listen before they start.
    ASSERT_TRUE(waitUntil([&] { return turnLog.contains("UDP listener opened"); }, 10s)) << turnLog.toStdString();

    QString base;
    const auto server = serverWithTwoAccounts(
        data, base,
        {"--turn", "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp", "--turn-secret-file",
         secretFile.fileName().toStdString()});
    CallMediaSettings relay = testMedia(QSize(160, 120), 10);
    relay.relayOnly = true;
    CallClient anna(base, "anna", relay);
    CallClient boris(base, "boris", relay);
    ASSERT_TRUE(waitUntil([&] { return anna.ready && boris.ready; }));
    await(anna.calls.start(directChat(anna, boris), true));
    ASSERT_TRUE(waitUntil([&] { return boris.calls.phase() == CallPhase::incoming; }));
    await(boris.calls.accept());
    ASSERT_TRUE(waitUntil(
        [&] { return anna.calls.phase() == CallPhase::connected && boris.calls.phase() == CallPhase::connected; }, 20s))
        << anna.calls.label().toStdString() << " / " << boris.calls.label().toStdString() << "\nrelay log:\n"
        << turnLog.right(4000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return anna.media()->remoteAudioBuffers() >= 10 && boris.media()->remoteAudioBuffers() >= 10; }, 10s));
    await(anna.calls.end());
    EXPECT_TRUE(turnLog.contains("ALLOCATE processed, success")) << "the relay allocated";
    EXPECT_TRUE(turnLog.contains("CHANNEL_BIND processed, success")) << "media went through the relay";
    if (qEnvironmentVariableIsSet("TURN_DEBUG")) qWarning().noquote() << turnLog;
    turn.terminate();
    turn.waitForFinished(5000);
}

} // namespace
} // namespace pevra::test
