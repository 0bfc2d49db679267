/*
 * Tests GstVoiceRecorder from its settings to the finished file. The plain tests compare the
 * settings and the pipeline text and record nothing; the Recorder fixture records GStreamer's test
 * tone instead of a microphone, with TMPDIR pointed at a directory of its own. The resulting file
 * is then judged from outside, by searching the text that gst-discoverer-1.0 prints about it. A
 * recording must be stopped and awaited before its file is inspected.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "test_support.h"
#include "voice_recorder/gst_voice_recorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

struct Discovered {
    QString text;
    [[nodiscard]] bool has(const QString &needle) const { return text.contains(needle); }
    [[nodiscard]] double seconds() const {
        // "Duration: 0:01:02.5" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5. Without a match the result
        // is -1, which fails the lower bounds in the tests.
        const auto m = QRegularExpression(QStringLiteral("Duration: (\\d+):(\\d+):([\\d.]+)")).match(text);
        return m.hasMatch() ? m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble()
                            : -1;
    }
};

Discovered discover(const QString &path) {
    QProcess p;
    p.start(QStringLiteral("gst-discoverer-1.0"), {QStringLiteral("-v"), path});
    // If the tool is missing, the text stays empty, so has() is false and seconds() is -1: the
    // test fails instead of hanging.
    p.waitForFinished(20000);
    return {QString::fromUtf8(p.readAllStandardOutput())};
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }

    // Records about two seconds of the test tone with these settings and returns the file.
    QString record(const VoiceRecordingSettings &settings) {
        GstVoiceRecorder recorder(GstVoiceRecorder::Source::TestTone);
        EXPECT_TRUE(recorder.hasPermission());
        const QString path = newMediaTempPath(QStringLiteral("pevra-voice-"), settings.suffix);
        recorder.start(settings, path);
        EXPECT_TRUE(recorder.recording());
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Checked while recording still runs, so the file must be private from the start and not
        // only once it is finished.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        test::spin(2s);
        // mp4mux writes the index of an MP4 file when the stream ends, so the file cannot be
        // played before stop has completed.
        test::await(recorder.stop());
        EXPECT_FALSE(recorder.recording());
        return path;
    }

    test::TempDir tmp_;
    QByteArray previous_;
};

} // namespace

TEST(VoiceRecordingSettings, Table) {
    const auto aac = voiceRecordingSettings(true);
    EXPECT_EQ(aac.suffix, QStringLiteral(".m4a"));
    EXPECT_EQ(aac.sampleRate, 44100);
    // At 128000 bits per second, 600 s come to 9.6 million bytes of audio. The WAV limit gives the
    // same: 16000 samples of 2 bytes for 300 s.
    EXPECT_EQ(aac.longest, 600s);
    const auto wav = voiceRecordingSettings(false);
    EXPECT_EQ(wav.suffix, QStringLiteral(".wav"));
    EXPECT_EQ(wav.sampleRate, 16000);
    EXPECT_EQ(wav.longest, 300s);
    for (const auto &s : {aac, wav}) {
        EXPECT_EQ(s.channels, 1);
        EXPECT_EQ(s.bitRate, 128000);
        // The three switches are joined with "or", so a single one turned on fails the check.
        EXPECT_FALSE(s.autoGain || s.echoCancel || s.noiseSuppress);
    }
}

TEST(VoiceRecordingSettings, MicrophonePipelineIsExact) {
    GstVoiceRecorder recorder;
    // The whole text is compared, so a changed element, order or property fails. The caps after
    // audioresample are what force the rate and the single channel; the WAV variant also names
    // S16LE, because wavenc accepts other sample formats as well.
    EXPECT_EQ(recorder.pipelineDescription(voiceRecordingSettings(true)),
              QByteArray("autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,rate=44100,channels=1 ! "
                         "avenc_aac bitrate=128000 ! mp4mux ! filesink name=sink"));
    EXPECT_EQ(recorder.pipelineDescription(voiceRecordingSettings(false)),
              QByteArray("autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
                         "wavenc ! filesink name=sink"));
}

TEST_F(Recorder, AacRecordingIsMonoM4aAt44100) {
    GstVoiceRecorder probe(GstVoiceRecorder::Source::TestTone);
    // Asked first, so that a missing AAC encoder shows up as such and not as a failed recording.
    ASSERT_TRUE(probe.supportsAac());
    const QString path = record(voiceRecordingSettings(true));
    const auto info = discover(path);
    EXPECT_TRUE(info.has(QStringLiteral("ISO MP4/M4A"))) << info.text.toStdString();
    EXPECT_TRUE(info.has(QStringLiteral("profile=(string)lc")));
    EXPECT_TRUE(info.has(QStringLiteral("Sample rate: 44100")));
    EXPECT_TRUE(info.has(QStringLiteral("Channels: 1")));
    // The bounds leave room around the two seconds of recording for start-up and shutdown.
    EXPECT_GT(info.seconds(), 1.5);
    EXPECT_LT(info.seconds(), 3.5);
    removeMediaFile(path);
}

TEST_F(Recorder, WavFallbackIsMono16kS16) {
    const QString path = record(voiceRecordingSettings(false));
    const auto info = discover(path);
    EXPECT_TRUE(info.has(QStringLiteral("Uncompressed 16-bit PCM audio"))) << info.text.toStdString();
    EXPECT_TRUE(info.has(QStringLiteral("Depth: 16")));
    EXPECT_TRUE(info.has(QStringLiteral("Sample rate: 16000")));
    EXPECT_TRUE(info.has(QStringLiteral("Channels: 1")));
    EXPECT_GT(info.seconds(), 1.5);
    removeMediaFile(path);
}

TEST_F(Recorder, DroppingARunningRecorderStopsItAndAStartRefusesAPlantedFile) {
    const QString path = newMediaTempPath(QStringLiteral("pevra-voice-"), QStringLiteral(".m4a"));
    {
        // Goes out of scope without stop(), so the destructor has to end the running pipeline. The
        // file it leaves at this path is what the second recorder then runs into.
        GstVoiceRecorder recorder(GstVoiceRecorder::Source::TestTone);
        recorder.start(voiceRecordingSettings(true), path);
        test::spin(200ms);
    } // disposed while recording: no hang, no crash
    GstVoiceRecorder again(GstVoiceRecorder::Source::TestTone);
    EXPECT_THROW(again.start(voiceRecordingSettings(true), path), ApiError); // exists already
    // A refused start must leave the recorder idle, or the stop that follows would have something
    // to wait for.
    EXPECT_FALSE(again.recording());
    test::await(again.stop()); // nothing running: returns at once
    removeMediaFile(path);
    // Hidden files count too: once the one known file is removed, neither recorder may have left
    // another behind.
    EXPECT_TRUE(QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
