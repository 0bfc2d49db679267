// The emoji catalog reader takes any asset: it loads or throws, and what it loads is usable.

#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "fuzz_input.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace pevra;

namespace {

// The asset folder the catalog reads, made once.
QString catalogFile() {
    static QTemporaryDir dir;
    static const QString file = [] {
        QDir(dir.path()).mkpath(QStringLiteral("assets/emoji"));
        setAssetRoot(dir.path());
        return dir.filePath(WebEmojiCatalog::kAsset);
    }();
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QFile file(catalogFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();

    WebEmojiCatalog::resetForTest();
    try {
        // Reads in one step: the task is done when it returns.
        auto task = WebEmojiCatalog::load();
    } catch (const std::exception &) {
    }
    if (!WebEmojiCatalog::loaded()) return 0;
    for (const WebEmoji &e : WebEmojiCatalog::entries()) {
        fuzz::require(e.category >= 0 && e.category <= 8, "an emoji outside the categories");
        fuzz::require(WebEmojiCatalog::find(e.glyph) != nullptr, "a loaded emoji is not found");
        (void)WebEmojiCatalog::emojiOnly(e.glyph + e.name);
        (void)WebEmojiCatalog::filter(e.category, e.name, {e.glyph});
        (void)e.withTone(WebEmojiCatalog::kTones.at(1));
    }
    return 0;
}
