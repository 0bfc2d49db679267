/*
 * Chooses the Qt Multimedia back-end through an environment variable and reports which audio and
 * video codecs can be used here. The pin has to run before the check, because the check builds a
 * QMediaFormat and so already draws on the back-end.
 */
#include "ui/media/media_support.h"

#include <QMediaFormat>

#include <algorithm>

namespace pevra {

void pinMediaBackend() {
    // A variable that is set but empty counts as unset, so it is overwritten too.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
}

MediaSupport checkMediaSupport() {
    MediaSupport support;
    support.backend = qEnvironmentVariable("QT_MEDIA_BACKEND");
    QMediaFormat format;
    const auto audio = format.supportedAudioCodecs(QMediaFormat::Decode);
    const auto video = format.supportedVideoCodecs(QMediaFormat::Decode);
    const std::pair<const char *, bool> needed[] = {
        {"AAC", audio.contains(QMediaFormat::AudioCodec::AAC)},
        {"Opus", audio.contains(QMediaFormat::AudioCodec::Opus)},
        {"H.264", video.contains(QMediaFormat::VideoCodec::H264)},
        {"VP8", video.contains(QMediaFormat::VideoCodec::VP8)},
        {"VP9", video.contains(QMediaFormat::VideoCodec::VP9)},
    };
    // The conditional picks one of the two lists by reference, so a name lands in exactly one of
    // them, in table order.
    for (const auto &[name, present] : needed) (present ? support.codecs : support.missing) << QString::fromLatin1(name);
    support.essentials = std::none_of(support.missing.cbegin(), support.missing.cend(), [](const QString &codec) {
        return codec == QLatin1String("AAC") || codec == QLatin1String("H.264") || codec == QLatin1String("VP8");
    });
    const auto encoders = format.supportedAudioCodecs(QMediaFormat::Encode);
    support.recorderAac = encoders.contains(QMediaFormat::AudioCodec::AAC);
    return support;
}

} // namespace pevra
