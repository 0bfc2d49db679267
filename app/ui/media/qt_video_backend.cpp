/*
 * Plays one local video through QMediaPlayer and keeps the newest picture as a QImage for the view
 * to paint. The constructor routes the player's signals into changed and frameChanged, and into
 * settled, which wakes the waiting initialise. Position, state and volume are read from Qt each
 * time value() is called; only the last picture and the last error are stored here.
 */
#include "ui/media/qt_video_backend.h"

#include <QAudioOutput>
#include <QCoroSignal>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>
#include <stdexcept>

namespace pevra {

QtVideoBackend::QtVideoBackend(const QString &file, QObject *parent)
    : VideoBackend(parent), file_(file), player_(new QMediaPlayer(this)), sink_(new QVideoSink(this)),
      output_(new QAudioOutput(this)) {
    player_->setVideoSink(sink_);
    player_->setAudioOutput(output_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        // An invalid frame converts to a null image, whose empty size makes value() fall back to
        // the metadata.
        frame_ = frame.toImage();
        emit frameChanged();
    });
    // Both signals carry one qint64, so their pointers share a type and fit in one list;
    // playbackStateChanged carries another type and needs its own connect.
    for (auto signal : {&QMediaPlayer::positionChanged, &QMediaPlayer::durationChanged})
        connect(player_, signal, this, &VideoBackend::changed);
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &VideoBackend::changed);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // Every status but LoadingMedia wakes initialise, which checks the status again itself, so
        // an extra wake-up does no harm.
        if (status != QMediaPlayer::LoadingMedia) emit settled();
        emit changed();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
        // An empty error_ means "no error" to initialise and value(), so a failure without text
        // still needs a non-empty one.
        error_ = text.isEmpty() ? QStringLiteral("error") : text;
        emit settled();
        emit changed();
    });
}

QtVideoBackend::~QtVideoBackend() {
    // Cut before stop(), so that a frame change caused by stopping no longer reaches the handler
    // above.
    sink_->disconnect(this);
    player_->stop();
}

namespace {
// Qt sets up its frame converter (a graphics context under X11, about 350 ms) on the first frame
// it converts. Done inside the first picture's callback, that overran the player's wait for the
// UI thread and failed the playback; so it is done once here, before any player runs.
void prepareFrameConversion() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    QVideoFrame probe(QVideoFrameFormat(QSize(16, 16), QVideoFrameFormat::Format_YUV420P));
    if (probe.map(QVideoFrame::WriteOnly)) {
        // Every plane gets the middle byte value, so the conversion below reads defined memory.
        for (int plane = 0; plane < probe.planeCount(); ++plane)
            std::memset(probe.bits(plane), 0x80, size_t(probe.mappedBytes(plane)));
        probe.unmap();
    }
    (void)probe.toImage();
}
} // namespace

QCoro::Task<void> QtVideoBackend::initialise(std::chrono::milliseconds limit) {
    // This object can be deleted during the wait, so after each co_await members are reached only
    // through self.
    QPointer<QtVideoBackend> self(this);
    prepareFrameConversion();
    player_->setSource(QUrl::fromLocalFile(file_));
    while (self && self->error_.isEmpty() && (self->player_->mediaStatus() == QMediaPlayer::LoadingMedia ||
                                              self->player_->mediaStatus() == QMediaPlayer::NoMedia)) {
        // The timed wait gives an empty result when the limit runs out.
        auto settledOnce = qCoro(self.data(), &QtVideoBackend::settled, limit);
        if (!(co_await std::move(settledOnce))) throw std::runtime_error("video did not open in time");
    }
    if (!self) throw std::runtime_error("video player gone");
    if (!self->error_.isEmpty() || self->player_->mediaStatus() == QMediaPlayer::InvalidMedia)
        throw std::runtime_error("video cannot be played");
}

void QtVideoBackend::play() { player_->play(); }
void QtVideoBackend::pause() { player_->pause(); }
void QtVideoBackend::seek(std::chrono::milliseconds position) { player_->setPosition(position.count()); }

void QtVideoBackend::setVolume(double volume) {
    output_->setVolume(float(volume));
    // The audio output's own signals are not connected, so the new volume is announced by hand.
    emit changed();
}

VideoValue QtVideoBackend::value() const {
    VideoValue v;
    v.positionMs = player_->position();
    v.durationMs = player_->duration();
    v.playing = player_->playbackState() == QMediaPlayer::PlayingState;
    v.buffering = player_->mediaStatus() == QMediaPlayer::StalledMedia ||
                  player_->mediaStatus() == QMediaPlayer::BufferingMedia;
    v.volume = output_->volume();
    v.error = error_;
    QSize size = frame_.size();
    // Before the first picture the file's stated resolution serves: 1920 by 1080 gives about 1.78.
    // With neither size known the ratio stays 0, which also avoids dividing by zero.
    if (size.isEmpty()) size = player_->metaData().value(QMediaMetaData::Resolution).toSize();
    v.aspectRatio = size.isEmpty() ? 0 : double(size.width()) / double(size.height());
    return v;
}

VideoBackendFactory QtVideoBackend::factory() {
    // Made without a parent, because the unique_ptr is the only owner.
    return [](const QString &file) { return std::make_unique<QtVideoBackend>(file); };
}

} // namespace pevra
