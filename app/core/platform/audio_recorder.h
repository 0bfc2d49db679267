#pragma once
// Records the microphone into a file. Dropping the object stops a running recording at once
// (the file may be unfinished then).

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "core/media/voice_recording.h"

#include <memory>

namespace pevra {

class AudioRecorder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioRecorder() override = default;

    [[nodiscard]] virtual bool hasPermission() = 0;
    [[nodiscard]] virtual bool supportsAac() = 0;
    // Throws ApiError when recording cannot start.
    virtual void start(const VoiceRecordingSettings &settings, const QString &path) = 0;
    // Ends the recording and finishes the file; returns at once when none runs.
    virtual QCoro::Task<void> stop() = 0;
    [[nodiscard]] virtual bool recording() const = 0;

signals:
    // The recording ended by itself (the source went away or never opened); the recorder has
    // stopped and the reason is fit to show.
    void failed(const QString &reason);
};

// Makes a recorder for each recording; the host's recorder plug-in publishes one.
class AudioRecorderProvider {
public:
    static constexpr const char *kServiceName = "pevra.audio_recorder";
    virtual ~AudioRecorderProvider() = default;
    [[nodiscard]] virtual std::unique_ptr<AudioRecorder> create() = 0;
};

} // namespace pevra
