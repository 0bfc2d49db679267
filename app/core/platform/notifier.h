#pragma once
// The desktop's notification service as the app drives it.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace pevra {

class Notifier {
public:
    static constexpr const char *kServiceName = "pevra.notifier";
    virtual ~Notifier() = default;
    // Connects to the service; fails (std::exception) when there is none. onClick gets the
    // payload of a notification the user clicked.
    virtual QCoro::Task<void> start(QString appName, std::function<void(QString payload)> onClick) = 0;
    // The payload of the notification whose click started this program, if any.
    [[nodiscard]] virtual std::optional<QString> launchPayload() const { return std::nullopt; }
    // Shows a notification; a later one with the same id replaces it.
    virtual QCoro::Task<void> show(qint64 id, QString title, QString body, QString payload) = 0;
    // Withdraws every notification with this payload.
    virtual QCoro::Task<void> cancelPayload(QString payload) = 0;
    virtual QCoro::Task<void> cancelAll() = 0;
};

} // namespace pevra
