/*
 * Turns an uploaded file into a small still picture, a duration and loudness peaks, as far as its
 * type allows. GstQtProcessor::process picks one helper by MIME type and kind: pictures go through
 * QImageReader, while video and audio go through a Probe, which owns a GStreamer pipeline ending
 * in an appsink. Each helper fills the shared Result field by field and returns early when it gets
 * stuck, so an unset field means that nothing was learned. A Probe must pass valid() before its
 * other methods are used, and GStreamer has to be initialised first, which makeMediaProcessor
 * does.
 */
#include "app/media_processor.h"

#include "core/log.h"

#include <QImage>
#include <QImageReader>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace pevra::server {

namespace {
// Longest side of a thumbnail in pixels: a 1920x1080 frame becomes 480x270.
constexpr int kThumbSide = 480;
// Probing one file ends after this at the latest; a file with nothing to decode ends at once.
constexpr gint64 kProbeLimitUs = 10 * G_USEC_PER_SEC;
// How often a probe waiting for data looks at the pipeline's messages.
constexpr GstClockTime kPollInterval = 50 * GST_MSECOND;

// The containers, parsers and decoders of the formats clients send (MP4, WebM, M4A, MP3, WAV,
// Ogg); decodebin may plug nothing else, so an upload never reaches any other installed plug-in.
const std::set<std::string_view> kContainers = {"qtdemux", "matroskademux", "oggdemux", "wavparse", "id3demux"};
// Element names, compared exactly. Several entries do the same job, because installations differ
// in which decoder they have.
const std::set<std::string_view> kAudioDecoders = {"aacparse",  "avdec_aac",       "faad",       "mpegaudioparse",
                                                   "mpg123audiodec", "avdec_mp3",  "avdec_mp3float", "opusparse",
                                                   "opusdec",   "vorbisparse",     "vorbisdec"};
const std::set<std::string_view> kVideoDecoders = {"h264parse", "avdec_h264", "openh264dec", "h265parse",
                                                   "avdec_h265", "vp8dec",    "avdec_vp8",   "vp9parse",
                                                   "vp9dec",     "avdec_vp9", "av1parse",    "av1dec"};

// An alpha channel alone proves nothing, as many opaque pictures carry one; only a pixel with
// alpha below 255 counts, and the scan stops at the first.
bool hasTransparency(const QImage &image) {
    if (!image.hasAlphaChannel()) {
        return false;
    }
    // Palette and other layouts become one 32-bit QRgb per pixel, which the cast in the loop
    // relies on.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) != 255) {
                return true;
            }
        }
    }
    return false;
}

// Pictures with transparent parts (stickers) keep them in a PNG; everything else becomes a JPEG.
bool saveThumb(const QImage &image, const std::string &thumbPath) {
    // A failed read arrives here as a null image; false makes the caller leave thumbPath unset.
    if (image.isNull()) {
        return false;
    }
    QImage still = image;
    // Only ever shrinks: 1000x500 becomes 480x240, while 300x200 stays as it is.
    if (still.width() > kThumbSide || still.height() > kThumbSide) {
        still = still.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // Tested after scaling, so at most 480x480 pixels are scanned.
    if (hasTransparency(still)) {
        return still.convertToFormat(QImage::Format_ARGB32).save(QString::fromStdString(thumbPath), "PNG");
    }
    // The format is named in the call, so the extension of thumbPath does not decide it. JPEG has
    // no alpha, hence RGB32.
    return still.convertToFormat(QImage::Format_RGB32).save(QString::fromStdString(thumbPath), "JPEG", 82);
}

// The reader's format name for a picture type the upload's first bytes showed.
QByteArray readerFormat(const std::string &mime) {
    // Exact matches only; any other type yields an empty name, which imageInfo takes as a picture
    // not to be read.
    if (mime == "image/jpeg") {
        return "jpeg";
    }
    if (mime == "image/png") {
        return "png";
    }
    if (mime == "image/webp") {
        return "webp";
    }
    if (mime == "image/gif") {
        return "gif";
    }
    return {};
}

// filesrc ! decodebin, and the first decoded pad of the wanted kind ("audio/" or "video/") linked
// to `tail`. It is over as soon as the pipeline reports an error or the end, decodebin has exposed
// every stream without one of that kind, or the time limit has passed.
class Probe {
public:
    // On failure this returns with pipeline_ still null, and valid() reports it. The time limit
    // starts here, so building the pipeline counts too. `media` and `decoders` are not copied and
    // must outlive the probe; the callers pass literals and file-level sets.
    Probe(const std::string &path, std::string_view media, const char *tail,
          const std::set<std::string_view> &decoders)
        : media_(media), decoders_(decoders), deadline_(g_get_monotonic_time() + kProbeLimitUs) {
        GError *error = nullptr;
        // TRUE exposes the unlinked end of the chain as a pad named "sink" on the bin, which is
        // fetched below.
        GstElement *tailBin = gst_parse_bin_from_description(tail, TRUE, &error);
        if (error) {
            g_error_free(error);
            if (tailBin) {
                gst_object_unref(tailBin);
            }
            return;
        }
        GstElement *src = gst_element_factory_make("filesrc", nullptr);
        GstElement *decode = gst_element_factory_make("decodebin", nullptr);
        if (!src || !decode) {
            // No pipeline owns these elements yet, so whichever were created are released by hand.
            for (GstElement *e : {src, decode, tailBin}) {
                if (e) {
                    gst_object_unref(e);
                }
            }
            return;
        }
        pipeline_ = gst_pipeline_new(nullptr);
        // From here the pipeline owns all three elements, and releasing it releases them.
        gst_bin_add_many(GST_BIN(pipeline_), src, decode, tailBin, nullptr);
        g_object_set(src, "location", path.c_str(), nullptr);
        gst_element_link(src, decode);
        // Both lookups return references of their own, which the destructor gives back.
        tailPad_ = gst_element_get_static_pad(tailBin, "sink");
        sink_ = gst_bin_get_by_name(GST_BIN(tailBin), "sink");
        // Connected before any state change, because decodebin starts asking and adding pads once
        // the pipeline leaves its idle state. The handlers keep `this`, so a probe must stay at
        // one address.
        g_signal_connect(decode, "autoplug-select", G_CALLBACK(&Probe::select), this);
        g_signal_connect(decode, "pad-added", G_CALLBACK(&Probe::padAdded), this);
        g_signal_connect(decode, "no-more-pads", G_CALLBACK(&Probe::noMorePads), this);
        bus_ = gst_element_get_bus(pipeline_);
    }
    ~Probe() {
        // Going to NULL stops the streaming threads first; otherwise a handler could still run on
        // a probe whose members are being released.
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
        }
        for (GstObject *o : {GST_OBJECT_CAST(sink_), GST_OBJECT_CAST(tailPad_), GST_OBJECT_CAST(bus_),
                             GST_OBJECT_CAST(pipeline_)}) {
            // Null after a constructor that gave up early.
            if (o) {
                gst_object_unref(o);
            }
        }
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    [[nodiscard]] bool valid() const { return pipeline_ && sink_ && tailPad_; }
    [[nodiscard]] GstElement *pipeline() const { return pipeline_; }
    [[nodiscard]] GstAppSink *sink() const { return GST_APP_SINK(sink_); }
    [[nodiscard]] bool timedOut() const { return g_get_monotonic_time() >= deadline_; }

    [[nodiscard]] bool over() {
        // exposedAll_ is read before linked_ on purpose: decodebin reports "no more pads" after
        // the pads themselves, so once that flag is true linked_ has its final value.
        if (ended_ || timedOut() || (exposedAll_ && !linked_)) {
            return true;
        }
        // Does not wait. A popped message is gone from the bus, so ended_ remembers it for later
        // calls.
        if (GstMessage *msg = gst_bus_pop_filtered(bus_, static_cast<GstMessageType>(GST_MESSAGE_ERROR |
                                                                                     GST_MESSAGE_EOS))) {
            gst_message_unref(msg);
            ended_ = true;
        }
        return ended_;
    }

private:
    // Values of decodebin's autoplug-select answer.
    enum : gint { kTry = 0, kSkip = 2 };

    // decodebin asks this for each candidate element. For an MP4 in an audio probe, qtdemux is
    // accepted but avdec_h264 is skipped, so the picture track is not decoded.
    static gint select(GstElement *, GstPad *, GstCaps *, GstElementFactory *factory, gpointer self) {
        const auto *probe = static_cast<Probe *>(self);
        const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
        return kContainers.count(name) || probe->decoders_.count(name) ? kTry : kSkip;
    }

    static void padAdded(GstElement *, GstPad *pad, gpointer self) {
        auto *probe = static_cast<Probe *>(self);
        // Caps may not be fixed yet when the pad appears; then the pad is asked what it could
        // produce.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps) {
            caps = gst_pad_query_caps(pad, nullptr);
        }
        const GstStructure *s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        // Prefix comparison: "audio/x-raw" begins with "audio/". It has to happen before the caps
        // are released, since the name belongs to them.
        const bool wanted = s && std::string_view(gst_structure_get_name(s)).substr(0, probe->media_.size()) == probe->media_;
        if (caps) {
            gst_caps_unref(caps);
        }
        // The first matching stream wins and further ones stay unlinked. A failed link leaves the
        // flag false, so a later pad can still be tried.
        if (wanted && !probe->linked_ && gst_pad_link(pad, probe->tailPad_) == GST_PAD_LINK_OK) {
            probe->linked_ = true;
        }
    }

    static void noMorePads(GstElement *, gpointer self) { static_cast<Probe *>(self)->exposedAll_ = true; }

    std::string_view media_;
    const std::set<std::string_view> &decoders_;
    gint64 deadline_;
    GstElement *pipeline_ = nullptr;
    GstElement *sink_ = nullptr;
    GstPad *tailPad_ = nullptr;
    GstBus *bus_ = nullptr;
    // Set on streaming threads, read by the probing one.
    std::atomic<bool> linked_{false};
    std::atomic<bool> exposedAll_{false};
    // Touched by the probing thread alone, so it needs no atomic.
    bool ended_ = false;
};

// GStreamer counts nanoseconds: 2500000000 gives 2.5 seconds. An unknown or zero length gives
// nothing.
std::optional<double> queryDuration(GstElement *p) {
    gint64 ns = 0;
    if (gst_element_query_duration(p, GST_FORMAT_TIME, &ns) && ns > 0) {
        return static_cast<double>(ns) / 1e9;
    }
    return std::nullopt;
}

// The first video frame and the duration.
void videoInfo(const std::string &path, const std::string &thumbPath, MediaProcessor::Result &out) {
    // BGRx in memory is what Format_RGB32 expects on a little-endian machine, so the frame can be
    // read below without conversion.
    Probe probe(path, "video/", "videoconvert ! videoscale ! video/x-raw,format=BGRx ! appsink name=sink",
                kVideoDecoders);
    if (!probe.valid()) {
        return;
    }
    // PAUSED is enough: the sink takes in the first frame and holds it, and nothing has to play.
    gst_element_set_state(probe.pipeline(), GST_STATE_PAUSED);
    GstSample *sample = nullptr;
    while (!sample && !gst_app_sink_is_eos(probe.sink())) {
        sample = gst_app_sink_try_pull_preroll(probe.sink(), kPollInterval);
        // Asked only when no frame came, so a frame that is already there is used even if the
        // pipeline has since reported an error.
        if (!sample && probe.over()) {
            break;
        }
    }
    if (!sample) {
        return;
    }
    // Asked once a frame has arrived, since by then the container has been opened. It is kept even
    // if the thumbnail fails.
    out.duration = queryDuration(probe.pipeline());
    GstCaps *caps = gst_sample_get_caps(sample);
    GstStructure *s = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Rows may be padded, so the row length comes from the buffer size: 640x360 with 921600
        // bytes gives 2560 bytes a row.
        const int stride = static_cast<int>(map.size / static_cast<size_t>(height));
        // This image only borrows the mapped memory; the copy passed on owns its pixels and does
        // not depend on the mapping.
        QImage frame(map.data, width, height, stride, QImage::Format_RGB32);
        if (saveThumb(frame.copy(), thumbPath)) {
            out.thumbPath = thumbPath;
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
}

// Up to 100 peaks (0..100) over the whole recording, and its duration.
void audioInfo(const std::string &path, MediaProcessor::Result &out) {
    // One channel of 16-bit samples at 8000 a second is enough for peaks. sync=false lets samples
    // come as fast as they are decoded, not at playing speed.
    Probe probe(path, "audio/",
                "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=8000 ! "
                "appsink name=sink sync=false",
                kAudioDecoders);
    if (!probe.valid()) {
        return;
    }
    std::vector<int> levels;
    gst_element_set_state(probe.pipeline(), GST_STATE_PLAYING);
    // The time limit is tested on every turn, because a long file that keeps delivering samples
    // would never reach the over() call below.
    while (!gst_app_sink_is_eos(probe.sink()) && !probe.timedOut()) {
        GstSample *sample = gst_app_sink_try_pull_sample(probe.sink(), kPollInterval);
        if (!sample) {
            if (probe.over()) {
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
                // The last group of a buffer can be shorter than 80 samples; the min() keeps the
                // read inside the buffer.
                for (size_t k = i; k < std::min(n, i + 80); ++k) {
                    peak = std::max(peak, std::abs(static_cast<int>(samples[k])));
                }
                levels.push_back(peak);
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    if (probe.timedOut()) {
        // Peaks of only the start would misdraw the recording; its length may still be known.
        out.duration = queryDuration(probe.pipeline());
        return;
    }
    // Nothing was decoded, so neither duration nor peaks are set.
    if (levels.empty()) {
        return;
    }
    // A hundred levels make a second: 1234 levels give 12.34.
    out.duration = static_cast<double>(levels.size()) / 100.0;
    const size_t buckets = std::min<size_t>(100, levels.size());
    std::vector<int> peaks(buckets, 0);
    for (size_t i = 0; i < levels.size(); ++i) {
        // Spreads the levels evenly over the buckets: with 250 levels, 0 to 2 go to bucket 0,
        // level 3 to bucket 1 and level 249 to bucket 99. A recording with fewer than 100 levels
        // gets one bucket for each.
        auto &b = peaks[i * buckets / levels.size()];
        b = std::max(b, levels[i]);
    }
    // The loudest bucket becomes 100 and the rest are relative to it: 8192 against 16384 gives 50.
    // The floor of 1 keeps pure silence from dividing by zero.
    const int top = std::max(1, *std::max_element(peaks.begin(), peaks.end()));
    json arr = json::array();
    for (int v : peaks) {
        arr.push_back(static_cast<int>(std::lround(100.0 * v / top)));
    }
    out.peaks = arr;
}

// Reads only the header first: a picture over the pixel limit is never decoded, others are
// decoded straight to the thumbnail's size where the format allows it.
void imageInfo(const std::string &seenMime, const std::string &path, const std::string &thumbPath,
               MediaProcessor::Result &out) {
    const QByteArray format = readerFormat(seenMime);
    if (format.isEmpty()) {
        return;
    }
    QImageReader reader(QString::fromStdString(path), format);
    // Only the decoder named above may try the data, whatever the content or the file name
    // suggests.
    reader.setAutoDetectImageFormat(false);
    // Applies the orientation stored in the picture. It turns the image after scaling, which is
    // fine because the limit is a square: 4000x3000 is read as 480x360 and may end as 360x480.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        return;
    }
    // Multiplied in 64 bits: 70000x70000 is 4900000000, which does not fit an int.
    if (static_cast<std::int64_t>(size.width()) * size.height() > MediaProcessor::kMaxPixels) {
        out.tooManyPixels = true;
        return;
    }
    if (size.width() > kThumbSide || size.height() > kThumbSide) {
        reader.setScaledSize(size.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio));
    }
    if (saveThumb(reader.read(), thumbPath)) {
        out.thumbPath = thumbPath;
    }
}

class GstQtProcessor : public MediaProcessor {
public:
    Result process(const std::string &kind, const std::string &mime, const std::string &seenMime,
                   const std::string &path, const std::string &thumbPath) override {
        Result out;
        try {
            // Order matters: an image type wins over any kind, and a video type wins over the kind
            // "voice".
            if (mime.rfind("image/", 0) == 0) {
                imageInfo(seenMime, path, thumbPath, out);
            } else if (mime.rfind("video/", 0) == 0 || kind == "video") {
                videoInfo(path, thumbPath, out);
            } else if (kind == "voice" || mime.rfind("audio/", 0) == 0) {
                audioInfo(path, out);
            }
        } catch (const std::exception &e) {
            // The result is still returned, with whatever was filled in before the exception.
            log::error(std::string("media processing failed: ") + e.what());
        }
        return out;
    }
};
} // namespace

std::unique_ptr<MediaProcessor> makeMediaProcessor() {
    // Shared by all calls, so GStreamer is initialised once per process even if several threads
    // ask for a processor together.
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    return std::make_unique<GstQtProcessor>();
}

} // namespace pevra::server
