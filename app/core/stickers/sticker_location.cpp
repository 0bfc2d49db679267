/*
 * Picks the picture address of a sticker item and lets it through only when it belongs to the
 * API's own origin and one of the accepted folders. The raw text is resolved against the API's
 * base first, so the checks look at the address that would really be fetched. An item without an
 * address gives an empty string, while a refused address throws.
 */
#include "core/stickers/sticker_location.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/model/readers.h"

#include <QUrl>

namespace pevra {

namespace {
// Each prefix ends in a slash, so "/stickersheet/a.png" does not match "/stickers/".
const QStringList kAcceptedPrefixes = {QStringLiteral("/stickers/"), QStringLiteral("/api/media/"),
                                       QStringLiteral("/emoji/")};
} // namespace

QString stickerLocation(const PevraApi &api, const QJsonObject &item, bool animated) {
    const QString first = animated ? QStringLiteral("src") : QStringLiteral("poster");
    const QString second = animated ? QStringLiteral("poster") : QStringLiteral("src");
    // A null member counts as missing, but an empty string does not: with "src" set to "" and
    // animated true, the poster is not tried.
    const QJsonValue value = item.contains(first) && !item.value(first).isNull() ? item.value(first) : item.value(second);
    const QString address = text(value);
    if (address.isEmpty())
        return {};
    const QUrl resolved = api.base().resolved(QUrl(address, QUrl::StrictMode));
    const QString scheme = resolved.scheme();
    // A relative address inherits the base's scheme and host; an absolute one keeps its own and
    // must match the origin.
    if (!resolved.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        !resolved.userInfo().isEmpty() || PevraApi::originOf(resolved) != api.origin())
        throw ApiError(0, QStringLiteral("Недопустимый адрес стикера"));
    // Dot segments, also percent-encoded ones, may not walk out of the accepted folders.
    const QString path = resolved.path(QUrl::FullyEncoded);
    const QString normalised = resolved.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded);
    const bool dots = path.contains(QLatin1String("%2e"), Qt::CaseInsensitive) || path != normalised;
    const bool known = std::any_of(kAcceptedPrefixes.cbegin(), kAcceptedPrefixes.cend(),
                                   [&](const QString &prefix) { return path.startsWith(prefix); });
    if (dots || !known)
        throw ApiError(0, QStringLiteral("Неизвестный формат стикера"));
    return resolved.toString(QUrl::FullyEncoded);
}

bool isSvgLocation(const QString &location) {
    // Parsing drops the query, so "/emoji/a.svg?v=2" counts and "/emoji/a.png?f=.svg" does not.
    return QUrl(location).path(QUrl::FullyEncoded).endsWith(QLatin1String(".svg"));
}

} // namespace pevra
