/*
 * Plays a voice message from a temporary file that the first toggle() downloads and later presses
 * reuse. Commands go to the AudioPlayer, and its signals bring back the playing state, position
 * and duration, which changed() passes on. All instances share currentPlayback, through which a
 * starting message pauses the one started before it. VoicePlaybacks makes the instances and is
 * their parent.
 */
#include "ui/media/voice_playback.h"

#include "core/media/media_helpers.h"
#include "core/media/voice_peaks.h"

#include <algorithm>
#include <cmath>

namespace pevra {

namespace {
const QString kPlayFailed = QStringLiteral("Не удалось воспроизвести. Повторите.");
// Becomes null by itself when that playback is deleted, so toggle() cannot reach a dead object.
QPointer<VoicePlayback> currentPlayback;

// Accepts a number or a numeric string and drops the fraction: 7.9 and "7.9" both give 7000 ms.
// Missing, unreadable, negative or non-finite values give 0, which stands for an unknown duration;
// the finite check also matters because converting NaN or infinity to an integer is undefined.
std::chrono::milliseconds wholeSeconds(const QJsonValue &value) {
    const double seconds = value.isString() ? value.toString().toDouble() : value.toDouble();
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
    return std::chrono::seconds(qint64(seconds));
}
} // namespace

// Members are initialised in the order the class declares them: services_ must stay before
// player_, and meta_ before duration_ and peaks_, since those are made from them.
VoicePlayback::VoicePlayback(VoiceServices services, qint64 messageId, QJsonObject meta, QObject *parent)
    : QObject(parent), services_(std::move(services)), messageId_(messageId), meta_(std::move(meta)),
      player_(services_.makePlayer()), duration_(wholeSeconds(meta_.value(QLatin1String("duration")))),
      peaks_(voicePeaks(meta_.value(QLatin1String("peaks")))) {
    connect(player_.get(), &AudioPlayer::playingChanged, this, [this](bool playing) { setPlaying(playing); });
    connect(player_.get(), &AudioPlayer::positionChanged, this, [this](qint64 ms) {
        position_ = std::chrono::milliseconds(std::max<qint64>(0, ms));
        emit changed();
    });
    connect(player_.get(), &AudioPlayer::durationChanged, this, [this](qint64 ms) {
        duration_ = std::chrono::milliseconds(std::max<qint64>(0, ms));
        emit changed();
    });
    // At the end the button shows "play" again and the next press starts from the beginning.
    connect(player_.get(), &AudioPlayer::completed, this, [this] {
        position_ = std::chrono::milliseconds(0);
        player_->stop();
        setPlaying(false);
        // setPlaying is silent when the flag was already false, so the position reset needs its
        // own signal.
        emit changed();
    });
    connect(player_.get(), &AudioPlayer::failed, this, [this](const QString &) {
        error_ = kPlayFailed;
        loading_ = false;
        setPlaying(false);
        emit changed();
    });
}

VoicePlayback::~VoicePlayback() {
    // The handlers go first, so nothing the player emits while being destroyed runs on this
    // half-destroyed object. The file is removed last, once the player has let go of it.
    player_->disconnect(this);
    player_.reset();
    removeMediaFile(file_);
}

void VoicePlayback::setPlaying(bool playing) {
    if (playing_ == playing) return;
    playing_ = playing;
    emit changed();
}

double VoicePlayback::progress() const {
    if (duration_.count() < 1) return 0;
    // The position can pass a duration taken from the meta, which was cut to whole seconds: 7600
    // of 7000 ms is held at 1.
    return std::clamp(double(position_.count()) / double(duration_.count()), 0.0, 1.0);
}

bool VoicePlayback::canSeek() const { return player_->hasSource() && duration_.count() >= 1; }

QString VoicePlayback::timeText() const { return audioTime(position_.count() > 0 ? position_ : duration_); }

VoicePlayback *VoicePlayback::current() { return currentPlayback.data(); }

double VoicePlayback::nextSpeed(double speed) {
    // Comparing doubles exactly works here because 1, 1.5 and 2 have exact binary forms. The cycle
    // is 1, 1.5, 2 and back to 1.
    if (speed == 1) return 1.5;
    if (speed == 1.5) return 2;
    return 1;
}

QString VoicePlayback::speedLabel(double speed) {
    if (speed == 1) return QStringLiteral("1×");
    if (speed == 1.5) return QStringLiteral("1,5×");
    return QStringLiteral("2×");
}

QString VoicePlayback::audioExtension(const QString &mime) {
    // A substring test, so parameters do not matter: "audio/ogg; codecs=opus" gives ogg. Unknown
    // or empty types end as m4a.
    if (mime.contains(QLatin1String("ogg"))) return QStringLiteral("ogg");
    if (mime.contains(QLatin1String("webm"))) return QStringLiteral("webm");
    if (mime.contains(QLatin1String("wav"))) return QStringLiteral("wav");
    return QStringLiteral("m4a");
}

QCoro::Task<void> VoicePlayback::toggle() {
    if (playing_) {
        // playing_ is not touched here; it follows when the player reports playingChanged.
        player_->pause();
        loading_ = false;
        emit changed();
        co_return;
    }
    QPointer<VoicePlayback> self(this);
    try {
        if (currentPlayback && currentPlayback != this) currentPlayback->player_->pause();
        currentPlayback = this;
        loading_ = true;
        error_.clear();
        emit changed();
        // A failed download leaves the player without a source, so the next press tries again.
        if (!player_->hasSource()) {
            const QString mediaId = meta_.value(QLatin1String("mediaId")).toVariant().toString();
            const QString path = newMediaTempPath(
                QStringLiteral("pevra-audio-"),
                QLatin1Char('.') + audioExtension(meta_.value(QLatin1String("mime")).toString()));
            try {
                // A coroutine closure reads its captures from the closure itself, which must
                // outlive the download; this object (and its services) may go meanwhile.
                const auto fetch = services_.download;
                auto download = fetch(mediaId, path);
                co_await std::move(download);
            } catch (...) {
                removeMediaFile(path);
                throw;
            }
            // Disposed meanwhile: the file just fetched is nobody's.
            if (!self) {
                removeMediaFile(path);
                co_return;
            }
            removeMediaFile(file_);
            // file_ takes the path only after a complete download; until then the path is local
            // and the handlers above remove the file.
            file_ = path;
            player_->setSource(path);
        }
        // Applies a speed that was chosen before the source existed.
        player_->setRate(speed_);
        player_->play();
        if (messageId_ > 0 && services_.listened) services_.listened(messageId_);
    } catch (...) {
        // The exception ends here; callers learn of the failure through error() and changed().
        if (self) self->error_ = kPlayFailed;
    }
    if (!self) co_return;
    loading_ = false;
    emit changed();
}

void VoicePlayback::cycleSpeed() {
    speed_ = nextSpeed(speed_);
    player_->setRate(speed_);
    emit changed();
}

void VoicePlayback::seekTo(double fraction) {
    if (!canSeek()) return;
    // A fraction of 0.25 in 12000 ms seeks to 3000 ms. position_ is left alone until the player
    // reports the new position.
    player_->seek(std::chrono::milliseconds(std::llround(double(duration_.count()) * std::clamp(fraction, 0.0, 1.0))));
}

VoicePlaybacks::VoicePlaybacks(VoiceServices services, QObject *parent)
    : QObject(parent), services_(std::move(services)) {}

VoicePlayback *VoicePlaybacks::forMessage(qint64 messageId, const QJsonObject &meta) {
    auto it = playbacks_.find(messageId);
    if (it == playbacks_.end()) it = playbacks_.insert(messageId, new VoicePlayback(services_, messageId, meta, this));
    return it.value();
}

void VoicePlaybacks::release(qint64 messageId) { delete playbacks_.take(messageId); }

void VoicePlaybacks::releaseAll() {
    qDeleteAll(playbacks_);
    // qDeleteAll frees the objects but leaves their pointers in the hash, so they must be dropped
    // too.
    playbacks_.clear();
}

} // namespace pevra
