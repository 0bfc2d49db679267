#pragma once
// Follows the desktop's light or dark preference through the desktop portal's
// org.freedesktop.appearance color-scheme setting (1 = prefer dark; anything else is light).

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace pevra {

class PortalColorScheme : public QObject {
    Q_OBJECT
public:
    explicit PortalColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    [[nodiscard]] bool isListening() const { return listening_; }

    // The dark flag for a color-scheme value; nullopt when it is not a number.
    [[nodiscard]] static std::optional<bool> darkFor(const QVariant &value);

signals:
    void changed(bool dark);

private slots:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    bool listening_ = false;
};

} // namespace pevra
