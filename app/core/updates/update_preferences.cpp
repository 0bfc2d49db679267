/*
 * Keeps the updater's integers in QSettings: a value that is missing or not numeric reads as none,
 * and a write that fails to reach the store throws.
 */
#include "core/updates/update_preferences.h"

#include <QSettings>

#include <stdexcept>

namespace pevra {

QString laterPreference(int build) { return QStringLiteral("pevra.updates.later.") + QString::number(build); }

SettingsUpdatePreferences::SettingsUpdatePreferences(std::unique_ptr<QSettings> settings)
    : settings_(settings ? std::move(settings) : std::make_unique<QSettings>()) {}

SettingsUpdatePreferences::~SettingsUpdatePreferences() = default;

std::optional<qint64> SettingsUpdatePreferences::read(const QString &key) {
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

void SettingsUpdatePreferences::write(const QString &key, qint64 value) {
    settings_->setValue(key, value);
    // setValue() alone may leave the change in memory; sync() writes it now, so status() can
    // report a failure to this caller.
    settings_->sync();
    if (settings_->status() != QSettings::NoError)
        throw std::runtime_error("the preferences store cannot be written");
}

} // namespace pevra
