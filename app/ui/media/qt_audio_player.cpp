/*
 * Passes the audio player interface on to a QMediaPlayer and translates that player's signals into
 * the interface's own. Both Qt objects are children of this one and are freed with it.
 */
#include "ui/media/qt_audio_player.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace pevra {

QtAudioPlayer::QtAudioPlayer(QObject *parent)
    : AudioPlayer(parent), player_(new QMediaPlayer(this)), output_(new QAudioOutput(this)) {
    // Without an output the media player would run silently.
    player_->setAudioOutput(output_);
    // Paused and stopped are both reported as not playing.
    connect(player_, &QMediaPlayer::playbackStateChanged, this,
            [this](QMediaPlayer::PlaybackState state) { emit playingChanged(state == QMediaPlayer::PlayingState); });
    connect(player_, &QMediaPlayer::positionChanged, this, &AudioPlayer::positionChanged);
    connect(player_, &QMediaPlayer::durationChanged, this, &AudioPlayer::durationChanged);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // Only reaching the end counts as completed; a call to stop does not.
        if (status == QMediaPlayer::EndOfMedia) emit completed();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString &text) { emit failed(text); });
}

// Playback ends here, before the QObject base frees the two children.
QtAudioPlayer::~QtAudioPlayer() { player_->stop(); }

// An empty path makes an empty URL, after which hasSource is false.
void QtAudioPlayer::setSource(const QString &localFile) { player_->setSource(QUrl::fromLocalFile(localFile)); }
bool QtAudioPlayer::hasSource() const { return !player_->source().isEmpty(); }
void QtAudioPlayer::setRate(double rate) { player_->setPlaybackRate(rate); }
void QtAudioPlayer::play() { player_->play(); }
void QtAudioPlayer::pause() { player_->pause(); }
void QtAudioPlayer::stop() { player_->stop(); }
void QtAudioPlayer::seek(std::chrono::milliseconds position) { player_->setPosition(position.count()); }

} // namespace pevra
