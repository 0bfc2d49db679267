#include "app/media_processor.h"

#include "core/log.h"

#include <QImage>
#include <QImageReader>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace pevra::server {

namespace {
constexpr int kThumbSide = 480;
constexpr GstClockTime kStateTimeout = 20 * GST_SECOND;

bool saveThumb(const QImage &image, const std::string &thumbPath) {
    if (image.isNull()) {
        return false;
    }
    QImage still = image.convertToFormat(QImage::Format_RGB32);
    if (still.width() > kThumbSide || still.height() > kThumbSide) {
        still = still.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return still.save(QString::fromStdString(thumbPath), "JPEG", 82);
}

// Builds "filesrc ! decodebin ! <tail>" with the location set as a property, never as pipeline text.
GstElement *pipeline(const std::string &path, const char *tail) {
    GError *error = nullptr;
    const std::string description = std::string("filesrc name=src ! decodebin ! ") + tail;
    GstElement *p = gst_parse_launch(description.c_str(), &error);
    if (error) {
        g_error_free(error);
        if (p) {
            gst_object_unref(p);
        }
        return nullptr;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(p), "src");
    g_object_set(src, "location", path.c_str(), nullptr);
    gst_object_unref(src);
    return p;
}

std::optional<double> queryDuration(GstElement *p) {
    gint64 ns = 0;
    if (gst_element_query_duration(p, GST_FORMAT_TIME, &ns) && ns > 0) {
        return static_cast<double>(ns) / 1e9;
    }
    return std::nullopt;
}

// The first video frame and the duration.
void videoInfo(const std::string &path, const std::string &thumbPath, MediaProcessor::Result &out) {
    GstElement *p = pipeline(path, "videoconvert ! videoscale ! video/x-raw,format=BGRx ! appsink name=sink");
    if (!p) {
        return;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    gst_element_set_state(p, GST_STATE_PAUSED);
    if (gst_element_get_state(p, nullptr, nullptr, kStateTimeout) != GST_STATE_CHANGE_FAILURE) {
        out.duration = queryDuration(p);
        if (GstSample *sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 5 * GST_SECOND)) {
            GstCaps *caps = gst_sample_get_caps(sample);
            GstStructure *s = gst_caps_get_structure(caps, 0);
            int width = 0;
            int height = 0;
            gst_structure_get_int(s, "width", &width);
            gst_structure_get_int(s, "height", &height);
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const int stride = static_cast<int>(map.size / static_cast<size_t>(height));
                QImage frame(map.data, width, height, stride, QImage::Format_RGB32);
                if (saveThumb(frame.copy(), thumbPath)) {
                    out.thumbPath = thumbPath;
                }
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
}

// Up to 100 peaks (0..100) over the whole recording, and its duration.
void audioInfo(const std::string &path, MediaProcessor::Result &out) {
    GstElement *p = pipeline(path, "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=8000 ! "
                                   "appsink name=sink sync=false");
    if (!p) {
        return;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    std::vector<int> levels;
    gst_element_set_state(p, GST_STATE_PLAYING);
    const gint64 started = g_get_monotonic_time();
    while (!gst_app_sink_is_eos(GST_APP_SINK(sink)) && g_get_monotonic_time() - started < 60 * G_USEC_PER_SEC) {
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
        if (!sample) {
            GstBus *bus = gst_element_get_bus(p);
            GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
            gst_object_unref(bus);
            if (msg) {
                gst_message_unref(msg);
                break;
            }
            continue;
        }
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *samples = reinterpret_cast<const int16_t *>(map.data);
            const size_t n = map.size / 2;
            // 80 samples = 10 ms at 8 kHz: keep one level per 10 ms, fold later.
            for (size_t i = 0; i < n; i += 80) {
                int peak = 0;
                for (size_t k = i; k < std::min(n, i + 80); ++k) {
                    peak = std::max(peak, std::abs(static_cast<int>(samples[k])));
                }
                levels.push_back(peak);
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
    if (levels.empty()) {
        return;
    }
    out.duration = static_cast<double>(levels.size()) / 100.0;
    const size_t buckets = std::min<size_t>(100, levels.size());
    std::vector<int> peaks(buckets, 0);
    for (size_t i = 0; i < levels.size(); ++i) {
        auto &b = peaks[i * buckets / levels.size()];
        b = std::max(b, levels[i]);
    }
    const int top = std::max(1, *std::max_element(peaks.begin(), peaks.end()));
    json arr = json::array();
    for (int v : peaks) {
        arr.push_back(static_cast<int>(std::lround(100.0 * v / top)));
    }
    out.peaks = arr;
}

class GstQtProcessor : public MediaProcessor {
public:
    Result process(const std::string &kind, const std::string &mime, const std::string &path,
                   const std::string &thumbPath) override {
        Result out;
        try {
            if (mime.rfind("image/", 0) == 0) {
                QImageReader reader(QString::fromStdString(path));
                reader.setAutoTransform(true);
                if (saveThumb(reader.read(), thumbPath)) {
                    out.thumbPath = thumbPath;
                }
            } else if (mime.rfind("video/", 0) == 0 || kind == "video") {
                videoInfo(path, thumbPath, out);
            } else if (kind == "voice" || mime.rfind("audio/", 0) == 0) {
                audioInfo(path, out);
            }
        } catch (const std::exception &e) {
            log::error(std::string("media processing failed: ") + e.what());
        }
        return out;
    }
};
} // namespace

std::unique_ptr<MediaProcessor> makeMediaProcessor() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    return std::make_unique<GstQtProcessor>();
}

} // namespace pevra::server
