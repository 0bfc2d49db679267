// A voice message recorded from the test tone and a generated video go through the real
// server: upload, send, the server's duration, peaks and poster, download, play and save.
#include "core/api/pevra_api.h"
#include "core/api/client_id.h"
#include "core/media/media_helpers.h"
#include "core/media/voice_peaks.h"
#include "fake_audio_player.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/media/pevra_video.h"
#include "ui/media/qt_video_backend.h"
#include "ui/media/save_media.h"
#include "ui/media/voice_playback.h"
#include "voice_recorder/gst_voice_recorder.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;
namespace srv = pevra::server::test;

namespace {

// Runs a live server process for each test and follows media through it, comparing the bytes that
// come back with the local originals. The fixture points TMPDIR at its own directory, signs up two
// accounts, logs in as the first and opens a chat with the second; the tests then work through
// api_ and chatId_. Each player lives in an inner block, because its downloaded file has to be
// read while it exists, and the check for leftover temporary files comes after it is destroyed.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MediaServer : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        // Changed before the server and the client exist, so that nothing started later picks up
        // the earlier directory; TearDown puts the old value back.
        qputenv("TMPDIR", tmp_.path().toUtf8());
        server_ = std::make_unique<srv::ServerProcess>(data_.path().toStdString());
        srv::Client(server_->port()).signUp("anna", "Анна");
        const QJsonObject boris = QJsonObject{{"id", QString::fromStdString(
            srv::Client(server_->port()).signUp("boris", "Борис")["id"].get<std::string>())}};
        api_ = std::make_unique<PevraApi>(nullptr, QStringLiteral("http://127.0.0.1:%1").arg(server_->port()));
        // Login has to come first: the requests that follow carry no credentials of their own and
        // rely on the session held by api_.
        await(api_->request(QStringLiteral("/api/login"),
                            QJsonValue(QJsonObject{{"username", "anna"}, {"password", "correct-horse-1"}}),
                            QStringLiteral("POST")));
        // Going through QVariant yields text whether the id arrives as a JSON number or a string;
        // QJsonValue::toString() would give an empty string for a number.
        chatId_ = await(api_->request(QStringLiteral("/api/chats"), QJsonValue(QJsonObject{{"peerId", boris["id"]}}),
                                      QStringLiteral("POST")))
                      .value("id")
                      .toVariant()
                      .toString();
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }

    // Sends one message under a fresh clientId, replacing any in the argument, and returns the
    // "message" object of the answer. An answer without one gives an empty object, so callers see
    // default values.
    QJsonObject post(const QJsonObject &special) {
        QJsonObject body = special;
        body.insert("clientId", newClientId());
        return await(api_->request(QStringLiteral("/api/chats/%1/messages").arg(chatId_), QJsonValue(body),
                                   QStringLiteral("POST")))
            .value("message")
            .toObject();
    }
    // The callback captures the fixture, so it must not be used after the test object is gone.
    PevraVideo::Download download() {
        return [this](QString id, QString file) { return api_->download(id, file); };
    }
    // Hidden names are listed too, since entryList() skips dot files by default and a leftover
    // could have such a name.
    [[nodiscard]] QStringList tempFiles() const {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Members are destroyed in reverse order: the client first, then the server, and last the
    // directories, so the server's data outlives its process.
    TempDir tmp_, data_;
    QByteArray previous_;
    std::unique_ptr<srv::ServerProcess> server_;
    std::unique_ptr<PevraApi> api_;
    QString chatId_;
};

} // namespace

TEST_F(MediaServer, RecordedVoiceMessageRoundTrips) {
    GstVoiceRecorder recorder(GstVoiceRecorder::Source::TestTone);
    // The suffix chosen here ends up in the file name, and mimeFor() works from that name both for
    // the upload and for the expected type below.
    const auto settings = voiceRecordingSettings(recorder.supportsAac());
    const QString recording = newMediaTempPath(QStringLiteral("pevra-voice-"), settings.suffix);
    recorder.start(settings, recording);
    spin(1500ms);
    // The recording is read only after stop() has completed, when the file is finished.
    await(recorder.stop());
    const QByteArray recorded = readAll(recording);
    // An unreadable file reads as empty, so this also keeps the later comparisons from matching
    // two empty arrays.
    ASSERT_GT(recorded.size(), 1000);

    const QJsonObject upload = await(api_->upload(recording, QStringLiteral("voice"), mimeFor(recording)));
    ASSERT_FALSE(upload.value("id").toString().isEmpty());
    const QJsonObject message =
        post({{"kind", "voice"}, {"mediaId", upload.value("id")}, {"duration", 1.5}});
    const QJsonObject meta = message.value("meta").toObject();
    EXPECT_NEAR(meta.value("duration").toDouble(), 1.5, 0.01);
    EXPECT_EQ(meta.value("mime").toString(), mimeFor(recording));
    // The server reads loudness peaks from the recording; the bubble turns them into 48 bars.
    ASSERT_FALSE(meta.value("peaks").toArray().isEmpty()) << QJsonDocument(meta).toJson().toStdString();
    EXPECT_EQ(voicePeaks(meta.value("peaks")).size(), kVoiceBars);
    // Removed before playback, so that the recording cannot count as a leftover in the checks
    // below.
    removeMediaFile(recording);

    // Played: downloaded once into a private file with the bytes recorded; a listened report.
    VoiceServices services;
    // Only observes the player; the playback owns it, so the pointer is valid just inside the
    // block below.
    FakeAudioPlayer *player = nullptr;
    services.makePlayer = [&] {
        auto p = std::make_unique<FakeAudioPlayer>();
        player = p.get();
        return p;
    };
    services.download = [this](QString id, QString file) { return api_->download(id, file); };
    bool listened = false;
    services.listened = [&](qint64) { listened = true; };
    {
        VoicePlayback playback(services, qint64(message.value("id").toDouble()), meta);
        await(playback.toggle());
        ASSERT_TRUE(playback.playing()) << playback.error().toStdString();
        EXPECT_TRUE(listened);
        EXPECT_EQ(readAll(player->source), recorded);
    }
    EXPECT_TRUE(tempFiles().isEmpty());

    // Saved to a chosen place with the same bytes.
    const QString target = tmp_.file(QStringLiteral("saved.m4a"));
    QStringList notices;
    SaveMediaServices save{services.download,
                           [target](QString) -> QCoro::Task<std::optional<QString>> {
                               std::optional<QString> answer = target;
                               co_return answer;
                           },
                           [&](QString text) { notices << text; }, [](std::exception_ptr) {}};
    // Errors are swallowed by the last handler, so a failed save shows up as a missing notice or
    // different bytes.
    await(saveMedia(save, upload.value("id").toString(), QStringLiteral("voice.m4a")));
    EXPECT_EQ(notices, QStringList{"Файл сохранён"});
    EXPECT_EQ(readAll(target), recorded);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(MediaServer, GeneratedVideoPlaysFromTheServerAndAMissingOneShowsTheRefusal) {
    const QString clip = tmp_.file(QStringLiteral("clip.webm"));
    QProcess make;
    // 20 frames at 20 per second make a clip of one second, short enough to play to its end within
    // the wait below.
    make.start(QStringLiteral("gst-launch-1.0"),
               {"-q", "videotestsrc", "num-buffers=20", "!", "video/x-raw,width=320,height=180,framerate=20/1", "!",
                "vp8enc", "deadline=1", "!", "webmmux", "!", "filesink", "location=" + clip});
    ASSERT_TRUE(make.waitForFinished(30000));
    const QJsonObject upload = await(api_->upload(clip, QStringLiteral("video"), mimeFor(clip)));
    ASSERT_FALSE(upload.value("id").toString().isEmpty());

    int ended = 0;
    PevraVideo::Options options;
    options.onEnded = [&] { ++ended; };
    {
        PevraVideo video(download(), upload.value("id").toString(), options, QtVideoBackend::factory());
        video.resize(480, 270);
        // Loading also ends on failure, which is why the error is checked separately right after.
        ASSERT_TRUE(waitUntil([&] { return !video.loading(); }, 20s));
        ASSERT_TRUE(video.error().isEmpty()) << video.error().toStdString();
        EXPECT_EQ(readAll(video.file()), readAll(clip));
        // Nothing here calls play, so reaching the end also proves that the player starts by
        // itself.
        ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 20s));
    }
    EXPECT_TRUE(tempFiles().isEmpty());

    PevraVideo missing(download(), QStringLiteral("no-such-medium"), {}, QtVideoBackend::factory());
    ASSERT_TRUE(waitUntil([&] { return !missing.loading(); }, 10s));
    EXPECT_FALSE(missing.error().isEmpty());
    // isHidden() looks at the button's own flag; isVisible() would be false regardless, because
    // the player is never shown.
    EXPECT_FALSE(missing.retryButton()->isHidden());
    EXPECT_TRUE(tempFiles().isEmpty()); // no ".part" left by the refused download
}
