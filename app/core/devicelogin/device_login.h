#pragma once
// Sign-in of this device by another one where the user is already signed in: a one-time request
// shown as a QR code and a six-digit code, polled until the other device approves it. The
// request's poll secret never leaves this object: the QR holds the token only.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

namespace pevra {

class PevraApi;

class DeviceLogin : public QObject {
    Q_OBJECT
public:
    using Approval = std::function<QCoro::Task<void>(QJsonObject)>;
    static constexpr int kPollMs = 1500;
    static constexpr int kMaxSeconds = 120;

    DeviceLogin(PevraApi *api, Approval onApproved, QObject *parent = nullptr);
    ~DeviceLogin() override;

    [[nodiscard]] const std::optional<QJsonObject> &request() const { return request_; }
    [[nodiscard]] const std::optional<QString> &message() const { return message_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] bool approved() const { return approved_; }
    [[nodiscard]] bool disposed() const { return disposed_; }
    // The six-digit check code of the current request; empty without one.
    [[nodiscard]] QString code() const;

    // Drops the current request (cancelling it on the server) and asks for a new one; failures
    // land in message().
    QCoro::Task<void> create();
    // Seconds left, 0..120.
    [[nodiscard]] int seconds() const;
    // The link the QR code encodes; empty without a request.
    [[nodiscard]] QString qr() const;
    void dispose();

    // The pure halves of seconds() and qr().
    [[nodiscard]] static int secondsLeft(qint64 expiresAtMs, qint64 nowMs);
    [[nodiscard]] static QString qrLink(const QUrl &base, const QString &token);
    // The countdown line under the code.
    [[nodiscard]] static QString countdownText(int seconds);

    static const QString kExpired;
    static const QString kOffline;
    static const QString kBadAnswer;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> _poll(int generation);
    QCoro::Task<void> _cancel(QJsonObject request);
    void _emit();
    void _stopTimers();
    void _schedulePoll(int generation);

    QPointer<PevraApi> api_;
    Approval onApproved_;
    std::optional<QJsonObject> request_;
    std::optional<QString> message_;
    bool busy_ = false;
    bool approved_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    QTimer pollTimer_;
    QTimer tickTimer_;
};

} // namespace pevra
