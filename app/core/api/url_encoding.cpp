/*
 * Percent-encodes texts for URLs through QUrl.
 */
#include "core/api/url_encoding.h"

#include <QUrl>

namespace pevra {

QString pathSegment(const QString &text) {
    // toPercentEncoding leaves dots as they are, so the two dot segments are encoded by hand.
    if (text == QLatin1String(".")) return QStringLiteral("%2E");
    if (text == QLatin1String("..")) return QStringLiteral("%2E%2E");
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString queryValue(const QString &text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace pevra
