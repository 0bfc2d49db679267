#pragma once
// Which picture addresses of sticker art may be fetched: only the server's own, under its sticker,
// media and emoji paths.

#include <QJsonObject>
#include <QString>

namespace pevra {

class PevraApi;

// The accepted absolute address of the item's picture ("src" when animated, else "poster", each
// falling back to the other), or "" when it has none. Throws ApiError for any other address.
[[nodiscard]] QString stickerLocation(const PevraApi &api, const QJsonObject &item, bool animated);

// True when the address's path (not its query) ends in ".svg", exactly in lower case.
[[nodiscard]] bool isSvgLocation(const QString &location);

} // namespace pevra
