// Screenshots of the voice message and the video player, for a look by eye (not a test):
//   pevra_media_shots <dir>
#include "core/media/media_helpers.h"
#include "fake_audio_player.h"
#include "test_support.h"
#include "ui/kit/design.h"
#include "ui/media/pevra_video.h"
#include "ui/media/qt_video_backend.h"
#include "ui/media/voice_message.h"
#include "ui/media/voice_playback.h"
#include "ui/media/voice_recorder.h"
#include "voice_recorder/gst_voice_recorder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QVBoxLayout>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

// Renders voice bubbles, the video dialog, the recorder dialog and a failed video, and saves six
// PNG files. The voice page is built once per theme with fake players, the video comes from a clip
// generated on the spot, and the recorder uses its test tone, so neither a server nor a microphone
// is needed. Before each grab the event loop runs for 150 ms to let pending layout and painting
// happen.
void shoot(QWidget &w, const QString &dir, const QString &name) {
    test::spin(150ms);
    w.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

} // namespace

int main(int argc, char **argv) {
    // Both variables are set before QApplication is constructed, since the platform plugin is
    // chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Saving a pixmap does not create directories, so the target must exist before the first shot.
    QDir().mkpath(dir);
    test::TempDir tmp;
    qputenv("TMPDIR", tmp.path().toUtf8());

    VoiceServices services;
    QList<test::FakeAudioPlayer *> players;
    // The list keeps plain pointers to players that the playbacks own, so they are good only while
    // the current page lives.
    services.makePlayer = [&] {
        auto p = std::make_unique<test::FakeAudioPlayer>();
        players << p.get();
        return p;
    };
    // Nothing is written into the file: the fake player needs no real audio.
    services.download = [](QString, QString file) -> QCoro::Task<void> {
        createPrivateFile(file);
        co_return;
    };
    QJsonArray peaks;
    // Values stay between 20 and 96: a base of 20, a wave of up to 60 and a ripple of 0 to 16. For
    // i = 3 that is 20 + 28.8 + 9, about 57.8.
    for (int i = 0; i < 120; ++i) peaks.append(20 + 60 * std::abs(std::sin(i / 6.0)) + (i * 37 % 17));

    for (bool light : {true, false}) {
        QWidget page;
        applyTheme(&page, pevraTheme(light));
        page.setAutoFillBackground(true);
        auto *column = new QVBoxLayout(&page);
        auto bubble = [&](QWidget *content, QColor fill) {
            auto *frame = new QWidget(&page);
            frame->setAutoFillBackground(true);
            // A plain QWidget paints its Window colour only with auto-fill on, so the bubble
            // colour needs both the flag and the palette.
            QPalette p = frame->palette();
            p.setColor(QPalette::Window, fill);
            frame->setPalette(p);
            auto *l = new QVBoxLayout(frame);
            l->setContentsMargins(12, 10, 12, 10);
            content->setParent(frame);
            l->addWidget(content);
            column->addWidget(frame, 0, Qt::AlignLeft);
        };
        const PevraColors colors(light);
        auto *own = new VoicePlayback(services, 1, {{"mediaId", "a"}, {"duration", 83.4}, {"peaks", peaks}}, &page);
        auto *theirs = new VoicePlayback(services, 2, {{"mediaId", "b"}, {"duration", 12}, {"peaks", peaks}}, &page);
        // No peaks and a zero duration, to show the bubble when the message carries neither.
        auto *plain = new VoicePlayback(services, 3, {{"mediaId", "c"}, {"duration", 0}}, &page);
        bubble(new VoiceMessage(own, Qt::white), QColor::fromRgb(kSeedColor));
        bubble(new VoiceMessage(theirs, colors.text()), colors.inputFill());
        bubble(new VoiceMessage(plain, colors.text()), colors.inputFill());
        page.resize(360, 300);
        page.show();
        test::await(own->toggle());
        // Counts back three from the end to reach the first of the page's three players; with
        // three in the list this is index 0. 31000 ms is about 37% of the 83.4 s message.
        players[players.size() - 3]->advance(31000);
        own->cycleSpeed();
        shoot(page, dir, light ? QStringLiteral("voice-light") : QStringLiteral("voice-dark"));
        // The page deletes its playbacks and their players when this pass ends, so the pointers
        // are dropped and the next theme starts from an empty list.
        players.clear();
    }

    // The video player on a clip made now, paused in the middle with its controls.
    const QString clip = tmp.file(QStringLiteral("clip.webm"));
    // execute() blocks until the clip is written. 60 frames at 30 per second last 2 s, longer than
    // the 1200 ms wait and the 150 ms in shoot(), so the grab comes before the end.
    QProcess::execute(QStringLiteral("gst-launch-1.0"),
                      {"-q", "videotestsrc", "num-buffers=60", "!", "video/x-raw,width=640,height=360,framerate=30/1", "!",
                       "vp8enc", "deadline=1", "!", "webmmux", "!", "filesink", "location=" + clip});
    PevraVideo::Download copy = [clip](QString, QString file) -> QCoro::Task<void> {
        QFile::copy(clip, file);
        co_return;
    };
    QWidget window;
    applyTheme(&window, pevraTheme(false));
    window.resize(900, 600);
    window.show();
    showPevraVideo(&window, copy, QStringLiteral("v"), QtVideoBackend::factory());
    test::spin(1200ms);
    shoot(window, dir, QStringLiteral("video-dialog"));

    // The recorder dialog while recording the test tone.
    {
        QWidget host;
        applyTheme(&host, pevraTheme(true));
        host.resize(700, 500);
        host.show();
        VoiceRecorderServices rs;
        rs.makeRecorder = [] { return std::make_unique<GstVoiceRecorder>(GstVoiceRecorder::Source::TestTone); };
        rs.makePlayer = [] { return std::make_unique<test::FakeAudioPlayer>(); };
        // Owned by host, which deletes it at the end of this block; both recorder shots grab host
        // with the dialog in it.
        auto *dialog = new VoiceRecorderDialog(&host, QStringLiteral("Анна Смирнова"), rs);
        test::await(dialog->session()->start());
        test::spin(1300ms);
        shoot(host, dir, QStringLiteral("recorder-recording"));
        test::await(dialog->session()->stop());
        shoot(host, dir, QStringLiteral("recorder-recorded"));
    }

    // The unreachable co_return makes this lambda a coroutine. Without it the exception would
    // leave the call itself instead of being delivered through the awaited task.
    PevraVideo failed([](QString, QString) -> QCoro::Task<void> {
        throw std::runtime_error("refused");
        co_return;
    }, QStringLiteral("x"), {}, QtVideoBackend::factory());
    failed.resize(480, 270);
    failed.show();
    shoot(failed, dir, QStringLiteral("video-failed"));
    return 0;
}
