/*
 * Turns the desktop portal's SettingChanged signals into a dark flag: the constructor subscribes
 * on the given bus, the slot filters by namespace and key, and darkFor() reads the value. The
 * present setting is not queried, so changed() is first emitted when the desktop reports a change.
 */
#include "host/portal_color_scheme.h"

#include <QDBusArgument>

namespace pevra {

PortalColorScheme::PortalColorScheme(QDBusConnection bus, QObject *parent) : QObject(parent) {
    if (!bus.isConnected()) return;
    // The slot's argument type must be known by name before the connection is made.
    qRegisterMetaType<QDBusVariant>();
    listening_ = bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"),
                             QStringLiteral("/org/freedesktop/portal/desktop"),
                             QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"),
                             this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

std::optional<bool> PortalColorScheme::darkFor(const QVariant &value) {
    QVariant v = value;
    // Some portals wrap the value once more.
    while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    // A QString such as "1" also converts to a number, so text is refused by its type even when
    // toUInt() succeeds.
    if (!ok || v.metaType() == QMetaType::fromType<QString>()) return std::nullopt;
    return scheme == 1;
}

void PortalColorScheme::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value) {
    if (nameSpace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
    if (const auto dark = darkFor(value.variant())) emit changed(*dark);
}

} // namespace pevra
