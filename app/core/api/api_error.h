#pragma once

#include <QString>

#include <exception>
#include <string>

namespace pevra {

// The failure value of the server client and of every operation of the core and the screens:
// a status (the server's HTTP status when it refused, 0 for transport and most local faults)
// and a Russian message for the user. Its text form is the message alone.
class ApiError : public std::exception {
public:
    ApiError(int status, QString message);
    // transport: the request did not get through (no connection, time-out, TLS, interrupted);
    // such a failure ends by itself once the server is reachable again.
    ApiError(int status, QString message, bool transport);

    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] bool transport() const noexcept { return transport_; }
    [[nodiscard]] const QString &message() const noexcept { return message_; }
    [[nodiscard]] QString toString() const { return message_; }
    [[nodiscard]] const char *what() const noexcept override { return utf8_.c_str(); }

private:
    int status_;
    bool transport_ = false;
    QString message_;
    std::string utf8_;
};

} // namespace pevra
