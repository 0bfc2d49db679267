/*
 * Derives the feed's address and the installer's file name. The feed takes only scheme, host and
 * port from the server base; its path and query are dropped.
 */
#include "core/updates/native_release.h"

namespace pevra {

QUrl updateFeedAddress(const QUrl &serverBase) {
    QUrl feed;
    feed.setScheme(serverBase.scheme());
    feed.setHost(serverBase.host());
    feed.setPort(serverBase.port());
    feed.setPath(QStringLiteral("/releases/native/stable.json"));
    return feed;
}

QString NativeRelease::fileName() const {
    return QStringLiteral("PEVRA-") + version + QLatin1Char('-') + QString::number(build) +
           QStringLiteral("-Windows-Setup.exe");
}

} // namespace pevra
