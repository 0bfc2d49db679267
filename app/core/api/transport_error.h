#pragma once

#include <QString>

#include <exception>
#include <string>

namespace pevra {

// A failure below HTTP: the connection could not be made or broke, a step timed out, the
// peer's certificate was refused, the stream was interrupted or carried malformed bytes.
// `request` and `upload` turn these into ApiError; the event stream and downloads pass them on,
// so callers that care about any failure catch std::exception. The message is a Russian text.
class TransportError : public std::exception {
public:
    enum class Kind { Timeout, Connection, Tls, Interrupted, Malformed, Other };

    TransportError(Kind kind, QString message)
        : kind_(kind), message_(std::move(message)), utf8_(message_.toStdString()) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const QString &message() const noexcept { return message_; }
    [[nodiscard]] QString toString() const { return message_; }
    [[nodiscard]] const char *what() const noexcept override { return utf8_.c_str(); }

private:
    Kind kind_;
    QString message_;
    std::string utf8_;
};

} // namespace pevra
