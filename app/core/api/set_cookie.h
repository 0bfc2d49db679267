#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace pevra {

// One cookie as received in a Set-Cookie header, with the attributes it had. The parser and
// the formatter are our own so that Max-Age survives a round trip.
struct SetCookie {
    QString name;
    QString value;
    std::optional<QDateTime> expires; // UTC
    std::optional<qint64> maxAge;
    std::optional<QString> domain;
    std::optional<QString> path;
    bool secure = false;
    bool httpOnly = false;
    std::optional<QString> sameSite;

    // Parses one Set-Cookie value; nothing when it has no "name=" part. Unknown attributes and
    // attribute values that cannot be read (a bad date, a non-numeric Max-Age) are ignored.
    [[nodiscard]] static std::optional<SetCookie> parse(const QString &text);
    // The Set-Cookie form: "name=value" followed by every attribute the cookie has.
    [[nodiscard]] QString format() const;

    friend bool operator==(const SetCookie &, const SetCookie &) = default;
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms browsers accept).
[[nodiscard]] std::optional<QDateTime> parseCookieDate(const QString &text);
[[nodiscard]] QString formatCookieDate(const QDateTime &time);

} // namespace pevra
