#pragma once
// Recording one voice message: the session (recorder, listening player, stopwatch, temporary
// file, kept upload) and the dialog layer that shows it. The session owns everything it made
// and frees it, deleting the recording, when it is dropped.

#include "core/platform/audio_player.h"
#include "core/platform/audio_recorder.h"
#include "ui/kit/layers.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace pevra {

class GIcon;

struct VoiceRecorderServices {
    std::function<std::unique_ptr<AudioRecorder>()> makeRecorder;
    std::function<std::unique_ptr<AudioPlayer>()> makePlayer;
    // PevraApi::upload(file, "voice", contentType).
    std::function<QCoro::Task<QJsonObject>(QString file, QString contentType)> upload;
    // PevraController::send(chat id, "", special).
    std::function<QCoro::Task<bool>(QJsonObject special)> send;
    // Milliseconds of a steady clock (tests move it).
    std::function<qint64()> now;
};

class VoiceRecorderSession : public QObject {
    Q_OBJECT
public:
    explicit VoiceRecorderSession(VoiceRecorderServices services, QObject *parent = nullptr);
    // Stops the clock, frees recorder and player and deletes the recording.
    ~VoiceRecorderSession() override;

    [[nodiscard]] bool recording() const { return recording_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] bool finishing() const { return finishing_; }
    [[nodiscard]] bool playing() const { return playing_; }
    [[nodiscard]] const QString &error() const { return error_; }
    [[nodiscard]] const QString &path() const { return path_; }
    [[nodiscard]] bool hasUpload() const { return upload_.has_value(); }
    [[nodiscard]] qint64 elapsedMs() const;
    [[nodiscard]] const VoiceRecordingSettings &settings() const { return settings_; }

    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    // "Прослушать": pauses while playing, else plays the recording.
    void listen();
    // Uploads once, sends, and emits sent() (the dialog closes then).
    QCoro::Task<void> send();

signals:
    void changed();
    void sent();

private:
    void tick();

    VoiceRecorderServices services_;
    std::unique_ptr<AudioRecorder> recorder_;
    std::unique_ptr<AudioPlayer> player_;
    QTimer clock_;
    std::optional<qint64> startedAt_;
    qint64 frozenMs_ = 0;
    VoiceRecordingSettings settings_;
    QString path_;
    QString error_;
    bool recording_ = false;
    bool busy_ = false;
    bool finishing_ = false;
    bool playing_ = false;
    std::optional<QJsonObject> upload_;
};

// The dialog "Голосовое сообщение" over the window; closes itself when sent or cancelled.
class VoiceRecorderDialog : public ModalLayer {
    Q_OBJECT
public:
    VoiceRecorderDialog(QWidget *anchor, const QString &peerName, VoiceRecorderServices services);

    [[nodiscard]] VoiceRecorderSession *session() const { return session_; }
    [[nodiscard]] QPushButton *mainButton() const { return main_; }
    [[nodiscard]] QPushButton *cancelButton() const { return cancel_; }
    [[nodiscard]] QPushButton *listenButton() const { return listen_; }
    [[nodiscard]] QLabel *timeLabel() const { return time_; }
    [[nodiscard]] QLabel *errorLabel() const { return error_; }

protected:
    // A tap beside the card does not close it: the recording would be lost.
    void mousePressEvent(QMouseEvent *event) override;

private:
    void refresh();
    QCoro::Task<void> cancel();

    VoiceRecorderSession *session_;
    GIcon *mic_ = nullptr;
    QLabel *time_ = nullptr;
    QPushButton *listen_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *main_ = nullptr;
};

} // namespace pevra
