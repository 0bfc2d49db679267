#pragma once

#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace pevra {

// Integers in the per-user preferences store.
class UpdatePreferences {
public:
    virtual ~UpdatePreferences() = default;
    // None when the key is missing or holds no integer. May throw when the store fails.
    virtual std::optional<qint64> read(const QString &key) = 0;
    virtual void write(const QString &key, qint64 value) = 0;
};

inline const QString kRevisionPreference = QStringLiteral("pevra.updates.revision");
// "pevra.updates.later.<build>": the offer of that build is postponed until this instant (ms since 1970 UTC).
[[nodiscard]] QString laterPreference(int build);

// The preferences store of this machine (QSettings).
class SettingsUpdatePreferences : public UpdatePreferences {
public:
    // Without settings, the application's default QSettings.
    explicit SettingsUpdatePreferences(std::unique_ptr<QSettings> settings = {});
    ~SettingsUpdatePreferences() override;

    std::optional<qint64> read(const QString &key) override;
    // Throws std::runtime_error when the store cannot be written.
    void write(const QString &key, qint64 value) override;

private:
    std::unique_ptr<QSettings> settings_;
};

} // namespace pevra
