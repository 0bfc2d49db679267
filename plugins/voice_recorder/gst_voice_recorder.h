#pragma once
// Voice recording on a GStreamer pipeline: microphone → mono → AAC-LC in M4A, or 16 kHz S16 WAV
// where no AAC encoder is installed. The file is created 0600 before the pipeline writes it.

#include "core/platform/audio_recorder.h"

#include <QPointer>

#include <memory>

typedef struct _GstElement GstElement;

namespace pevra {

class GstVoiceRecorder : public AudioRecorder {
    Q_OBJECT
public:
    // TestTone puts a live test tone in place of the microphone (tests, machines without one).
    enum class Source { Microphone, TestTone };
    explicit GstVoiceRecorder(Source source = Source::Microphone, QObject *parent = nullptr);
    // The source named by the setting "media/voiceSource" ("test" for the test tone).
    [[nodiscard]] static Source sourceFromSettings();
    ~GstVoiceRecorder() override;

    bool hasPermission() override;
    bool supportsAac() override;
    void start(const VoiceRecordingSettings &settings, const QString &path) override;
    QCoro::Task<void> stop() override;
    [[nodiscard]] bool recording() const override { return pipeline_ != nullptr; }

    // The pipeline description for these settings, without the file (for checks and logs).
    [[nodiscard]] QByteArray pipelineDescription(const VoiceRecordingSettings &settings) const;

signals:
    void finished();

private:
    void release();
    void onBusMessage(int generation, bool eos, const QString &error);

    Source source_;
    GstElement *pipeline_ = nullptr;
    QString path_;
    int generation_ = 0;
};

} // namespace pevra
