/*
 * Each create() call asks sourceFromSettings() anew and builds a separate recorder owned by the
 * caller, so nothing about the source is fixed at registration.
 */
#pragma once
// Publishes the voice recorder on GStreamer; the source follows the setting "media/voiceSource".

#include "engine/plugin_registry.h"
#include "voice_recorder/gst_voice_recorder.h"

namespace pevra {

class GstVoiceRecorderProvider final : public AudioRecorderProvider {
public:
    std::unique_ptr<AudioRecorder> create() override {
        return std::make_unique<GstVoiceRecorder>(GstVoiceRecorder::sourceFromSettings());
    }
};

class VoiceRecorderPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraVoiceRecorderPlugin";
    void registerWith(PluginRegistrar &registrar) override {
        // The address of the provider member is published, so the plugin must outlive whoever uses
        // it.
        registrar.publish(QString::fromLatin1(AudioRecorderProvider::kServiceName),
                          static_cast<AudioRecorderProvider *>(&provider));
    }
    GstVoiceRecorderProvider provider;
};

} // namespace pevra
