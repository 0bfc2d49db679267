/*
 * Drives the voice recorder's session and dialog through recording, listening, sending, failure
 * and cancelling, with the recorder, player, upload, send and clock replaced by callbacks from one
 * fixture. services() builds those callbacks; they capture the fixture, keep the newest fake in
 * recorder_ and player_, and read its switches when called, so a test can flip a switch between
 * two steps. The session's clock moves when a test adds to now_, but the event loop must also run
 * before the session notices. The last test puts the GStreamer recorder with its test tone behind
 * the same session.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "fake_audio_player.h"
#include "test_support.h"
#include "ui/media/voice_recorder.h"
#include "voice_recorder/gst_voice_recorder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

// Produces no sound: start() only creates the file at the given path, which is enough for the
// upload's existence check and for counting temporary files. A test emits failed() on it by hand
// to imitate a source that breaks.
class FakeRecorder : public AudioRecorder {
    Q_OBJECT
public:
    bool hasPermission() override { return permission; }
    bool supportsAac() override { return aac; }
    void start(const VoiceRecordingSettings &s, const QString &path) override {
        // Thrown before the file exists and before running is set, so a refused start has nothing
        // to undo.
        if (failStart) throw ApiError(0, QStringLiteral("Не удалось начать запись"));
        createPrivateFile(path);
        settings = s;
        running = true;
    }
    QCoro::Task<void> stop() override {
        // Only a stop that ends a running recording is counted, so a test can expect exactly 1
        // even if stop() is called again.
        if (running) ++stops;
        running = false;
        co_return;
    }
    bool recording() const override { return running; }

    bool permission = true, aac = true, failStart = false, running = false;
    int stops = 0;
    VoiceRecordingSettings settings;
};

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR is switched before any session exists, so temporary files land in this test's own
        // directory.
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        window_.resize(800, 600);
        window_.show();
    }
    // Runs before tmp_ is destroyed, so the variable does not keep naming a deleted directory.
    void TearDown() override { qputenv("TMPDIR", previous_); }

    // Without an argument the session gets a FakeRecorder and recorder_ is set. With a factory of
    // the caller's own recorder_ keeps its old value, so such a test must not use it.
    VoiceRecorderServices services(std::function<std::unique_ptr<AudioRecorder>()> makeRecorder = {}) {
        VoiceRecorderServices s;
        s.makeRecorder = makeRecorder ? makeRecorder : [this] {
            auto r = std::make_unique<FakeRecorder>();
            r->aac = aac_;
            r->permission = permission_;
            // Not owned: the pointer is good only while the session that received the recorder
            // keeps it.
            recorder_ = r.get();
            return r;
        };
        s.makePlayer = [this] {
            auto p = std::make_unique<test::FakeAudioPlayer>();
            player_ = p.get();
            return p;
        };
        s.upload = [this](QString file, QString type) -> QCoro::Task<QJsonObject> {
            // Noted before the failure switch is read, so refused uploads count as well. The id
            // comes from the count: the first upload answers "up-1".
            uploads_ << type;
            EXPECT_TRUE(QFile::exists(file));
            if (failUpload_) throw ApiError(413, QStringLiteral("Файл слишком большой"));
            co_return QJsonObject{{"id", "up-" + QString::number(uploads_.size())}};
        };
        s.send = [this](QJsonObject special) -> QCoro::Task<bool> {
            // A refused message is not added, so sent_ holds just the accepted ones.
            if (failSend_) throw ApiError(0, QStringLiteral("Нет соединения"));
            sent_ << special;
            co_return true;
        };
        s.now = [this] { return now_; };
        return s;
    }
    [[nodiscard]] QStringList tempFiles() const {
        // Hidden and system entries are listed too, so a leftover with a leading dot is also
        // found.
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    test::TempDir tmp_;
    QByteArray previous_;
    QWidget window_;
    FakeRecorder *recorder_ = nullptr;
    test::FakeAudioPlayer *player_ = nullptr;
    QStringList uploads_;
    QList<QJsonObject> sent_;
    // In milliseconds, as the session reads it through now().
    qint64 now_ = 1000;
    bool aac_ = true, permission_ = true, failUpload_ = false, failSend_ = false;
};

} // namespace

TEST_F(Recording, RecordStopListenAndSendWithTheDuration) {
    auto *dialog = new VoiceRecorderDialog(&window_, QStringLiteral("Аня"), services());
    // The dialog is expected to delete itself after sending; the guarded pointer turns null then.
    QPointer<VoiceRecorderDialog> alive(dialog);
    VoiceRecorderSession &s = *dialog->session();
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Записать"));
    EXPECT_TRUE(dialog->listenButton()->isHidden());
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return s.recording(); }));
    EXPECT_TRUE(s.path().endsWith(".m4a"));
    EXPECT_EQ(recorder_->settings.sampleRate, 44100);
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Остановить"));
    EXPECT_TRUE(dialog->locked());

    now_ += 1300; // the clock shows the time in steps of 200 ms
    // Longer than one 200 ms step, so the label is refreshed at least once; 1300 ms shows as 0:01
    // because the part second is dropped.
    test::spin(250ms);
    EXPECT_EQ(dialog->timeLabel()->text(), QStringLiteral("0:01"));
    // Together with the 1300 ms above this makes 2500 ms, the length checked after the stop and
    // sent as 2.5 seconds.
    now_ += 1200;
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !s.recording() && !s.finishing(); }));
    now_ += 5000; // frozen after stop
    test::spin(250ms);
    EXPECT_EQ(s.elapsedMs(), 2500);
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Отправить"));
    EXPECT_FALSE(dialog->listenButton()->isHidden());

    // Listening: after the end one press plays again (the flag is reset at the end).
    QTest::mouseClick(dialog->listenButton(), Qt::LeftButton);
    EXPECT_TRUE(s.playing());
    EXPECT_EQ(player_->source, s.path());
    player_->finish(2500);
    EXPECT_FALSE(s.playing());
    // Emptied so that the comparison below sees the second listening alone: one "play" and no
    // other logged call.
    player_->calls.clear();
    QTest::mouseClick(dialog->listenButton(), Qt::LeftButton);
    EXPECT_EQ(player_->calls, QStringList{"play"});

    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] {
        // Deferred deletions are not carried out by merely processing events outside a running
        // loop, so they are delivered by hand while waiting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull();
    }));
    ASSERT_EQ(sent_.size(), 1);
    EXPECT_EQ(sent_[0].value("kind").toString(), QStringLiteral("voice"));
    EXPECT_EQ(sent_[0].value("mediaId").toString(), QStringLiteral("up-1"));
    EXPECT_DOUBLE_EQ(sent_[0].value("duration").toDouble(), 2.5);
    EXPECT_EQ(uploads_, QStringList{"audio/mp4"});
    EXPECT_TRUE(tempFiles().isEmpty()); // closed: the recording is gone
}

TEST_F(Recording, FailedSendKeepsTheUploadAndFailuresShowInPlace) {
    VoiceRecorderSession s(services());
    test::await(s.start());
    test::await(s.stop());
    failSend_ = true;
    test::await(s.send());
    EXPECT_EQ(s.error(), QStringLiteral("Нет соединения"));
    failSend_ = false;
    test::await(s.send());
    EXPECT_EQ(uploads_.size(), 1); // the kept upload, not a second one
    EXPECT_EQ(sent_.size(), 1);

    failUpload_ = true;
    // A fresh session, because the first one holds its upload and would not need to upload again.
    // The 413 comes before an id is returned, so there is nothing to keep.
    VoiceRecorderSession big(services());
    test::await(big.start());
    test::await(big.stop());
    test::await(big.send());
    EXPECT_EQ(big.error(), QStringLiteral("Файл слишком большой"));
    EXPECT_FALSE(big.hasUpload());

    // Read when the recorder is made, so it must change before the new session can ask for one.
    permission_ = false;
    VoiceRecorderSession denied(services());
    test::await(denied.start());
    EXPECT_EQ(denied.error(), QStringLiteral("Разрешите доступ к микрофону"));
    EXPECT_FALSE(denied.recording());
    EXPECT_TRUE(denied.path().isEmpty()); // "Записать" stays available
}

TEST_F(Recording, ASourceFailingMidWayDiscardsTheFileAndAllowsAnotherTry) {
    VoiceRecorderSession s(services());
    test::await(s.start());
    ASSERT_TRUE(s.recording());
    const QString first = s.path();
    now_ += 3000;
    // Cleared before the signal, as a source that broke is no longer running; a stop() made in
    // response would not be counted.
    recorder_->running = false;
    emit recorder_->failed(QStringLiteral("Не удалось записать звук с микрофона"));
    EXPECT_FALSE(s.recording());
    EXPECT_EQ(s.error(), QStringLiteral("Не удалось записать звук с микрофона"));
    EXPECT_TRUE(s.path().isEmpty()) << "nothing to send";
    EXPECT_EQ(s.elapsedMs(), 0);
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();
    // With no path left, sending ends without an upload.
    test::await(s.send());
    EXPECT_TRUE(uploads_.isEmpty());

    test::await(s.start());
    EXPECT_TRUE(s.recording()) << "the next try records";
    EXPECT_TRUE(s.error().isEmpty());
}

TEST_F(Recording, LimitsStopTheRecorderAndWavIsTheFallback) {
    for (const bool aac : {true, false}) {
        aac_ = aac;
        // A new session in each pass also brings a new recorder, so its stop counter starts at 0.
        VoiceRecorderSession s(services());
        test::await(s.start());
        EXPECT_EQ(s.path().endsWith(".wav"), !aac);
        EXPECT_EQ(recorder_->settings.sampleRate, aac ? 44100 : 16000);
        // AAC may run 600 seconds and WAV 300: at 599 or 299 the recording goes on, and one more
        // second ends it.
        now_ += (aac ? 599 : 299) * 1000;
        test::spin(250ms);
        EXPECT_TRUE(s.recording());
        now_ += 1000;
        ASSERT_TRUE(test::waitUntil([&] { return !s.recording(); }));
        EXPECT_EQ(recorder_->stops, 1);
    }
}

TEST_F(Recording, CancelStopsTheRecorderFirstAndDeletesTheFile) {
    auto *dialog = new VoiceRecorderDialog(&window_, QStringLiteral("Аня"), services());
    QPointer<VoiceRecorderDialog> alive(dialog);
    test::await(dialog->session()->start());
    ASSERT_EQ(tempFiles().size(), 1);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(dialog, &escape);
    // Delivered first, since a close that was only scheduled would otherwise go unnoticed by the
    // next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive.isNull()); // a back request does not close it while recording
    FakeRecorder *recorder = recorder_;
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    // Checked straight after the click, before the loop runs and the recorder can go with its
    // dialog.
    EXPECT_EQ(recorder->stops, 1);
    ASSERT_TRUE(test::waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull();
    }));
    EXPECT_TRUE(tempFiles().isEmpty());
}

// The real recorder with the test tone: a short recording through the dialog's session.
TEST_F(Recording, TestToneThroughTheSession) {
    VoiceRecorderSession s(services([] { return std::make_unique<GstVoiceRecorder>(GstVoiceRecorder::Source::TestTone); }));
    test::await(s.start());
    ASSERT_TRUE(s.recording()) << s.error().toStdString();
    // Real time, since this recorder does not read now_.
    test::spin(600ms);
    test::await(s.stop());
    EXPECT_GT(QFileInfo(s.path()).size(), 1000);
}

#include "voice_recorder_test.moc"
