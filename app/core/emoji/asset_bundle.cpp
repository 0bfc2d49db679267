/*
 * Keeps one process-wide asset directory, preset at build time and replaceable at run time, and
 * resolves keys against its current value.
 */
#include "core/emoji/asset_bundle.h"

#include "pevra_config.h"

#include <QDir>

namespace pevra {

namespace {
QString &root() {
    static QString dir = QStringLiteral(PEVRA_DATA_DIR);
    return dir;
}
} // namespace

QString assetRoot() { return root(); }

void setAssetRoot(const QString &dataDir) { root() = dataDir; }

QString assetFile(const QString &key) { return QDir(root()).filePath(key); }

} // namespace pevra
