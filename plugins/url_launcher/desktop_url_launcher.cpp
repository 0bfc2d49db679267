/*
 * Opens a web, mail or telephone address through a replaceable opener, but only after canLaunch()
 * has accepted it.
 */
#include "url_launcher/desktop_url_launcher.h"

#include <QDesktopServices>

namespace pevra {

// Calling an empty std::function would throw, so one is replaced here.
DesktopUrlLauncher::DesktopUrlLauncher(Opener opener) : opener_(std::move(opener)) {
    if (!opener_) opener_ = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

bool DesktopUrlLauncher::canLaunch(const QUrl &url) const {
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
    return (scheme == QLatin1String("mailto") || scheme == QLatin1String("tel")) && !url.path().isEmpty();
}

bool DesktopUrlLauncher::launch(const QUrl &url) { return canLaunch(url) && opener_(url); }

void UrlLauncherPlugin::registerWith(PluginRegistrar &registrar) {
    registrar.publish(QString::fromLatin1(UrlLauncher::kServiceName), &launcher);
}

} // namespace pevra
