// The media processor takes any uploaded file: what it tells about it is sane (a duration that is
// a length of time, peaks of 0..100, a thumbnail that is a small JPEG) or nothing at all.
//
// The first byte picks how the upload was declared (picture, video or voice); the rest is the file.

#include "app/media_processor.h"
#include "fuzz_input.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace pevra;
using namespace pevra::server;

namespace {

struct Declared {
    const char *kind;
    const char *mime;
};
constexpr Declared kDeclared[] = {{"image", "image/png"}, {"video", "video/webm"}, {"voice", "audio/ogg"}};

std::unique_ptr<MediaProcessor> gProcessor;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Qt's image code wants an application object on the main thread, as in the server's main.
    static QCoreApplication app(*argc, *argv);
    gProcessor = makeMediaProcessor();
    std::atexit([] { gProcessor.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    static QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("upload")).toStdString();
    const std::string thumb = dir.filePath(QStringLiteral("upload.thumb")).toStdString();
    std::filesystem::remove(thumb);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), std::streamsize(size - 1));
    const Declared &as = kDeclared[data[0] % std::size(kDeclared)];

    const MediaProcessor::Result info =
        gProcessor->process(as.kind, as.mime,
                            seenMediaType(std::string(reinterpret_cast<const char *>(data + 1),
                                                      std::min<std::size_t>(size - 1, 32))),
                            file, thumb);
    if (info.duration)
        fuzz::require(std::isfinite(*info.duration) && *info.duration >= 0,
                      "a duration is no length of time");
    fuzz::require(info.peaks.is_null() || info.peaks.is_array(), "peaks are neither a list nor absent");
    if (info.peaks.is_array()) {
        fuzz::require(!info.peaks.empty() && info.peaks.size() <= 100, "not 1 to 100 peaks");
        for (const json &p : info.peaks)
            fuzz::require(p.is_number_integer() && p.get<int>() >= 0 && p.get<int>() <= 100,
                          "a peak outside 0..100");
    }
    if (!info.thumbPath.empty()) {
        fuzz::require(info.thumbPath == thumb, "a thumbnail was written elsewhere");
        QImageReader reader(QString::fromStdString(thumb));
        fuzz::require(reader.format() == "jpeg" || reader.format() == "png",
                      "a thumbnail is neither a JPEG nor a PNG");
        const QSize side = reader.size();
        fuzz::require(side.isValid() && side.width() <= 480 && side.height() <= 480,
                      "a thumbnail is not small");
    }
    return 0;
}
