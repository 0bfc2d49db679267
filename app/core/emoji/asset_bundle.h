#pragma once
// Where the application's asset files live: <data dir>/assets/... by default; tests and the
// host may point it elsewhere.

#include <QString>

namespace pevra {

[[nodiscard]] QString assetRoot();
void setAssetRoot(const QString &dataDir);
// The file of an asset key such as "assets/emoji/catalog.json".
[[nodiscard]] QString assetFile(const QString &key);

} // namespace pevra
