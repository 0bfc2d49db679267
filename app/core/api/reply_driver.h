#pragma once

#include "core/api/transport_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>

namespace pevra {

// Drives one QNetworkReply step by step from a coroutine, each wait with its own time-out.
// It owns the reply: when the driver goes, a reply still running is aborted and deleted.
// Waits throw TransportError: Timeout (the reply is aborted first), Connection, Tls,
// Interrupted (aborted from outside, or the client went away) or Other.
class ReplyDriver : public QObject {
    Q_OBJECT
public:
    explicit ReplyDriver(QNetworkReply *reply);
    ~ReplyDriver() override;

    [[nodiscard]] QNetworkReply *reply() const { return reply_; }

    // Until the request has gone out (open), then until the response head has arrived (head).
    QCoro::Task<void> waitForHead(std::chrono::milliseconds open, std::chrono::milliseconds head);
    // The steps one by one: the connection is open and sending has begun; the whole request
    // body has gone out; the response head has arrived.
    QCoro::Task<void> waitSending(std::chrono::milliseconds timeout);
    QCoro::Task<void> waitSent(std::chrono::milliseconds timeout);
    QCoro::Task<void> waitHead(std::chrono::milliseconds timeout);
    // The next bytes of the body, or nothing at its end. The time-out bounds this wait only.
    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds timeout);
    // Reads the rest of the body and drops it.
    QCoro::Task<void> drain(std::chrono::milliseconds timeout);

    [[nodiscard]] int status() const;
    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] QList<QByteArray> setCookies() const;

    void abort();

signals:
    void activity();

private:
    // Waits for any sign of the reply; false when the time ran out.
    QCoro::Task<bool> waitActivity(std::chrono::milliseconds timeout);
    [[noreturn]] void timedOut();
    // Throws when the reply ended with a transport failure.
    void checkFailure() const;
    [[nodiscard]] bool headArrived() const;

    QPointer<QNetworkReply> reply_;
    bool sent_ = false;
    bool uploaded_ = false;
    bool timedOut_ = false;
};

} // namespace pevra
