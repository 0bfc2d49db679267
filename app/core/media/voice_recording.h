#pragma once
// The two ways a voice message is recorded: AAC-LC in M4A where the encoder exists, else WAV.

#include <QString>

#include <chrono>

namespace pevra {

struct VoiceRecordingSettings {
    bool aac = true;
    QString suffix;          // ".m4a" or ".wav"
    int sampleRate = 44100;
    int bitRate = 128000;    // passed to the WAV recorder too, which ignores it
    int channels = 1;
    std::chrono::seconds longest{600};
    // Processing of the microphone signal stays off: voice messages are sent as recorded.
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

[[nodiscard]] VoiceRecordingSettings voiceRecordingSettings(bool aacSupported);

} // namespace pevra
