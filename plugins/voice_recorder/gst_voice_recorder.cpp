/*
 * Records sound into a file through a GStreamer pipeline built from a text description. start()
 * creates the pipeline and gives it a generation number. Bus messages arrive on streaming threads,
 * are queued to the application's thread and reach onBusMessage(), which drops those of an older
 * generation. stop() sends end-of-stream, waits for finished, and lets release() take the pipeline
 * down.
 */
#include "voice_recorder/gst_voice_recorder.h"

#include "core/api/api_error.h"
#include "core/media/media_helpers.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QFile>
#include <QSettings>

#include <gst/gst.h>

namespace pevra {

namespace {

constexpr const char *kStartFailed = "Не удалось начать запись";
// The pipeline's own texts are English and technical; the user only needs to know it stopped.
constexpr const char *kRecordingFailed = "Не удалось записать звук с микрофона";
constexpr auto kFinishLimit = std::chrono::seconds(5);

bool hasElement(const char *name) {
    GstElementFactory *factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

// Belongs to the bus handler, whose destroy function deletes it. The recorder may be gone before a
// queued message is delivered, hence the QPointer.
struct BusContext {
    QPointer<GstVoiceRecorder> recorder;
    int generation;
};

} // namespace

GstVoiceRecorder::GstVoiceRecorder(Source source, QObject *parent) : AudioRecorder(parent), source_(source) {
    // Unlike gst_init, gst_init_check returns on failure and does not end the process.
    if (!gst_is_initialized()) gst_init_check(nullptr, nullptr, nullptr);
}

GstVoiceRecorder::Source GstVoiceRecorder::sourceFromSettings() {
    // Only the exact value "test" selects the tone; a missing or different setting means the
    // microphone.
    return QSettings().value(QStringLiteral("media/voiceSource")).toString() == QLatin1String("test")
               ? Source::TestTone
               : Source::Microphone;
}

GstVoiceRecorder::~GstVoiceRecorder() { release(); }

bool GstVoiceRecorder::hasPermission() {
    // The desktop has no microphone permission of its own: a source that exists may record.
    return hasElement(source_ == Source::TestTone ? "audiotestsrc" : "autoaudiosrc");
}

bool GstVoiceRecorder::supportsAac() { return hasElement("avenc_aac") && hasElement("mp4mux"); }

// The order matters: conversion and resampling come before the caps, so the source may deliver
// another format. The sink's name is how start() finds it to set the path.
QByteArray GstVoiceRecorder::pipelineDescription(const VoiceRecordingSettings &s) const {
    const QByteArray src = source_ == Source::TestTone ? "audiotestsrc is-live=true wave=sine freq=440"
                                                       : "autoaudiosrc";
    QByteArray caps = "audio/x-raw,rate=" + QByteArray::number(s.sampleRate) +
                      ",channels=" + QByteArray::number(s.channels);
    if (s.aac)
        return src + " ! audioconvert ! audioresample ! " + caps + " ! avenc_aac bitrate=" +
               QByteArray::number(s.bitRate) + " ! mp4mux ! filesink name=sink";
    // WAV gets a fixed sample format: a rate of 16000 and one channel give
    // "audio/x-raw,format=S16LE,rate=16000,channels=1".
    caps.replace("audio/x-raw,", "audio/x-raw,format=S16LE,");
    return src + " ! audioconvert ! audioresample ! " + caps + " ! wavenc ! filesink name=sink";
}

void GstVoiceRecorder::start(const VoiceRecordingSettings &settings, const QString &path) {
    release();
    createPrivateFile(path);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(pipelineDescription(settings).constData(), &error);
    if (error) g_error_free(error);
    GstElement *sink = pipeline ? gst_bin_get_by_name(GST_BIN(pipeline), "sink") : nullptr;
    // The description may fail to parse, for example when a plugin is not installed. Whatever was
    // created is released and the file removed before the exception.
    if (!pipeline || !sink) {
        if (sink) gst_object_unref(sink);
        if (pipeline) gst_object_unref(pipeline);
        QFile::remove(path);
        throw ApiError(0, QString::fromUtf8(kStartFailed));
    }
    // The path goes in as a property, never into the parsed description.
    g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
    // Drops only the reference from the lookup; the pipeline keeps its own.
    gst_object_unref(sink);

    pipeline_ = pipeline;
    path_ = path;
    const int generation = ++generation_;
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) -> GstBusSyncReply {
            const auto *context = static_cast<BusContext *>(data);
            const auto type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
                QString text;
                if (type == GST_MESSAGE_ERROR) {
                    GError *err = nullptr;
                    gst_message_parse_error(message, &err, nullptr);
                    text = QString::fromUtf8(err && err->message ? err->message : "error");
                    if (err) g_error_free(err);
                }
                // Streaming threads hop to the UI thread before touching state.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [recorder = context->recorder, generation = context->generation, eos = type == GST_MESSAGE_EOS,
                     text] {
                        if (recorder) recorder->onBusMessage(generation, eos, text);
                    },
                    Qt::QueuedConnection);
            }
            // EOS and errors have been passed on above and nothing here reads the bus queue, so
            // messages must not collect in it.
            return GST_BUS_DROP;
        },
        new BusContext{QPointer<GstVoiceRecorder>(this), generation},
        [](gpointer data) { delete static_cast<BusContext *>(data); });
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // release() also moves the generation on, so an error message already queued is ignored
        // and the caller gets just the exception.
        release();
        QFile::remove(path);
        throw ApiError(0, QString::fromUtf8(kStartFailed));
    }
}

QCoro::Task<void> GstVoiceRecorder::stop() {
    if (!pipeline_) co_return;
    QPointer<GstVoiceRecorder> self(this);
    const int generation = generation_;
    // The muxer writes its index on end-of-stream; the file is complete once it reached the sink.
    gst_element_send_event(pipeline_, gst_event_new_eos());
    // The bus message comes back through a queued call, so when stop() runs on the application's
    // thread it cannot slip in before this wait. Reaching the time limit continues in the same way
    // as the signal, so a stuck pipeline is released too.
    auto ended = qCoro(this, &GstVoiceRecorder::finished, kFinishLimit);
    co_await std::move(ended);
    // During the wait the recorder may have been destroyed, or an error or a new start() may have
    // released this pipeline. Releasing now could then stop a newer recording.
    if (!self || generation != self->generation_) co_return;
    self->release();
}

void GstVoiceRecorder::onBusMessage(int generation, bool eos, const QString &error) {
    if (generation != generation_) return;
    if (!eos) {
        qWarning("voice recording failed: %s", qUtf8Printable(error));
        release();
        emit failed(QString::fromUtf8(kRecordingFailed));
    }
    // Also sent after failed(), so that a waiting stop() wakes without running into the time
    // limit. The generation has changed by then, so it just returns.
    emit finished();
}

// Does nothing without a pipeline, so it may be called repeatedly.
void GstVoiceRecorder::release() {
    if (!pipeline_) return;
    // Makes messages already queued out of date: if the recording had number 1, this moves to 2
    // and the next start() uses 3.
    ++generation_;
    // Stops the streaming threads before the handler is removed. Clearing the handler then frees
    // its BusContext, and the last step gives up the pipeline itself.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    path_.clear();
}

} // namespace pevra
