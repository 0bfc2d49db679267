#pragma once
// The playback of one voice message. It belongs to the message (kept by VoicePlaybacks while the
// conversation is open), not to the row that paints it, so it keeps playing off-screen. At most
// one voice message plays in the whole application.

#include "core/platform/audio_player.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace pevra {

struct VoiceServices {
    std::function<std::unique_ptr<AudioPlayer>()> makePlayer;
    // GET of the medium into the file (PevraApi::download).
    std::function<QCoro::Task<void>(QString mediaId, QString file)> download;
    // The "listened" report; called without waiting, only for sent messages.
    std::function<void(qint64 messageId)> listened;
};

class VoicePlayback : public QObject {
    Q_OBJECT
public:
    VoicePlayback(VoiceServices services, qint64 messageId, QJsonObject meta, QObject *parent = nullptr);
    // Stops listening, frees the player and deletes the downloaded file.
    ~VoicePlayback() override;

    [[nodiscard]] bool playing() const { return playing_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] std::chrono::milliseconds position() const { return position_; }
    [[nodiscard]] std::chrono::milliseconds duration() const { return duration_; }
    [[nodiscard]] double speed() const { return speed_; }
    [[nodiscard]] const QString &error() const { return error_; }
    [[nodiscard]] const QList<double> &peaks() const { return peaks_; }
    [[nodiscard]] bool hasSource() const { return player_->hasSource(); }
    [[nodiscard]] const QString &file() const { return file_; }
    // Played share 0..1 (0 while the duration is unknown).
    [[nodiscard]] double progress() const;
    // Seeking needs a source and a known duration.
    [[nodiscard]] bool canSeek() const;
    // The position while above zero, else the whole duration, as m:ss.
    [[nodiscard]] QString timeText() const;
    [[nodiscard]] QString speedText() const { return speedLabel(speed_); }

    // The round button: pauses while playing, else downloads once and plays.
    QCoro::Task<void> toggle();
    void cycleSpeed();
    void seekTo(double fraction);

    // The voice message playing, or the one that last started.
    [[nodiscard]] static VoicePlayback *current();

    [[nodiscard]] static double nextSpeed(double speed);
    [[nodiscard]] static QString speedLabel(double speed);
    // The downloaded file's extension from the meta "mime".
    [[nodiscard]] static QString audioExtension(const QString &mime);

signals:
    void changed();

private:
    void setPlaying(bool playing);

    VoiceServices services_;
    qint64 messageId_;
    QJsonObject meta_;
    std::unique_ptr<AudioPlayer> player_;
    QString file_;
    bool playing_ = false;
    bool loading_ = false;
    std::chrono::milliseconds position_{0};
    std::chrono::milliseconds duration_{0};
    double speed_ = 1;
    QString error_;
    QList<double> peaks_;
};

// The voice playbacks of the open conversation, by the message's list key ("id:<id>", or
// "client:<client id>" while unconfirmed): the bubbles ask for theirs each time they paint; a
// message that leaves the list is released.
class VoicePlaybacks : public QObject {
    Q_OBJECT
public:
    explicit VoicePlaybacks(VoiceServices services, QObject *parent = nullptr);
    [[nodiscard]] VoicePlayback *forMessage(qint64 messageId, const QJsonObject &meta);
    [[nodiscard]] VoicePlayback *forKey(const QString &key, qint64 messageId, const QJsonObject &meta);
    [[nodiscard]] bool holds(const QString &key) const { return playbacks_.contains(key); }
    [[nodiscard]] int size() const { return int(playbacks_.size()); }
    void release(qint64 messageId);
    // Releases every playback whose message is not among keys.
    void retainOnly(const QSet<QString> &keys);
    void releaseAll();

private:
    VoiceServices services_;
    QHash<QString, VoicePlayback *> playbacks_;
};

} // namespace pevra
