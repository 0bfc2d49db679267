/*
 * Picks suffix, sample rate and longest duration together from one flag; bit rate, channels and
 * processing switches keep their defaults.
 */
#include "core/media/voice_recording.h"

namespace pevra {

VoiceRecordingSettings voiceRecordingSettings(bool aacSupported) {
    VoiceRecordingSettings s;
    s.aac = aacSupported;
    s.suffix = aacSupported ? QStringLiteral(".m4a") : QStringLiteral(".wav");
    s.sampleRate = aacSupported ? 44100 : 16000;
    s.longest = std::chrono::seconds(aacSupported ? 600 : 300);
    return s;
}

} // namespace pevra
