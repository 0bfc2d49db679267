/*
 * Converts between Set-Cookie text and SetCookie, including the dates in it. Parsing is lenient:
 * it splits at semicolons, takes the first part as name and value, and skips attributes it cannot
 * use. Dates are cut into tokens and recognised by shape instead of by a fixed layout, so several
 * historic forms go through the same loop. Formatting writes the attributes in a fixed order, so
 * the text may differ from the one received even when the fields are equal.
 */
#include "core/api/set_cookie.h"

#include <QLocale>
#include <QStringList>
#include <QTimeZone>

#include <limits>

namespace pevra {

namespace {

// The colon (0x3A) is left out so that a time stays one token, while the hyphen is included so
// that "06-Nov-94" splits into three.
bool isDateDelimiter(QChar c) {
    const ushort u = c.unicode();
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
           (u >= 0x7B && u <= 0x7E);
}

// Reads 1 to maxDigits leading digits followed by nothing or a non-digit.
std::optional<int> leadingNumber(QStringView token, int minDigits, int maxDigits, qsizetype *used = nullptr) {
    qsizetype n = 0;
    while (n < token.size() && token[n].isDigit() && token[n].unicode() < 0x80)
        ++n;
    // A longer run of digits is refused, not cut: with at most 2 digits allowed, "1994" is no day.
    if (n < minDigits || n > maxDigits) return std::nullopt;
    if (used) *used = n;
    return token.left(n).toInt();
}

// Takes hours, minutes and seconds of one or two digits each. Text after the seconds is ignored,
// and a leap second of 60 is refused.
std::optional<QTime> timeToken(QStringView token) {
    int parts[3];
    qsizetype pos = 0;
    for (int i = 0; i < 3; ++i) {
        qsizetype used = 0;
        auto value = leadingNumber(token.mid(pos), 1, 2, &used);
        if (!value) return std::nullopt;
        parts[i] = *value;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != QLatin1Char(':')) return std::nullopt;
            ++pos;
        }
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    return QTime(parts[0], parts[1], parts[2]);
}

} // namespace

// Each token fills at most one field, and the first match for a field stays. In "Sun, 06 Nov 1994
// 08:49:37 GMT", "Sun" fits nothing, "06" is the day, "Nov" the month, "1994" the year and the
// next token the time. The zone is not read; the result is UTC.
std::optional<QDateTime> parseCookieDate(const QString &text) {
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<QTime> time;
    std::optional<int> day, month, year;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDateDelimiter(text[i]))
            ++i;
        qsizetype start = i;
        while (i < text.size() && !isDateDelimiter(text[i]))
            ++i;
        if (start == i) continue;
        const QStringView token = QStringView(text).mid(start, i - start);
        // The time is tried before the day, because "08:49:37" also starts with two digits and
        // would pass as day 8.
        if (!time) {
            if (auto t = timeToken(token)) {
                time = t;
                continue;
            }
        }
        if (!day) {
            if (auto d = leadingNumber(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            // Three letters decide, in any case, so "November" works as well as "nov".
            const QString prefix = token.left(3).toString().toLower();
            bool matched = false;
            for (int m = 0; m < 12; ++m) {
                if (prefix == QLatin1String(months[m])) {
                    month = m + 1;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        if (!year) {
            if (auto y = leadingNumber(token, 2, 4)) year = y;
        }
    }
    if (!time || !day || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years: 94 becomes 1994 and 24 becomes 2024. A year such as 120 stays as it is and
    // fails the 1601 limit.
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (*day < 1 || *day > 31 || y < 1601) return std::nullopt;
    const QDate date(y, *month, *day);
    // Catches days the month does not have, such as 31 February.
    if (!date.isValid()) return std::nullopt;
    return QDateTime(date, *time, Qt::UTC);
}

QString formatCookieDate(const QDateTime &time) {
    // The C locale keeps day and month names English whatever the user's language, and the
    // conversion to UTC makes the literal GMT true.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

std::optional<SetCookie> SetCookie::parse(const QString &text) {
    const QStringList parts = text.split(QLatin1Char(';'));
    const QString &pair = parts.first();
    // Only the first "=" separates, so "a=b=c" has the name "a" and the value "b=c".
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    if (eq < 0) return std::nullopt;
    SetCookie cookie;
    cookie.name = pair.left(eq).trimmed();
    cookie.value = pair.mid(eq + 1).trimmed();
    if (cookie.name.isEmpty()) return std::nullopt;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &attr = parts[i];
        const qsizetype aeq = attr.indexOf(QLatin1Char('='));
        const QString key = (aeq < 0 ? attr : attr.left(aeq)).trimmed().toLower();
        const QString value = aeq < 0 ? QString() : attr.mid(aeq + 1).trimmed();
        if (key == QLatin1String("expires")) {
            // For a repeated attribute the last usable one wins; an unreadable date leaves an
            // earlier one in place.
            if (auto when = parseCookieDate(value)) cookie.expires = when;
        } else if (key == QLatin1String("max-age")) {
            const bool negative = value.startsWith(QLatin1Char('-'));
            const QStringView digits = QStringView(value).mid(negative ? 1 : 0);
            bool allDigits = !digits.isEmpty();
            for (QChar c : digits)
                allDigits = allDigits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            // A plus sign, a fraction or a lone "-" is not all digits and is ignored. "-5" is kept
            // as -5.
            if (!allDigits) continue;
            bool ok = false;
            qint64 seconds = digits.toLongLong(&ok);
            if (!ok) seconds = std::numeric_limits<qint64>::max() / 1000; // absurdly long: clamp
            cookie.maxAge = negative ? -seconds : seconds;
        } else if (key == QLatin1String("domain")) {
            if (!value.isEmpty()) cookie.domain = value;
        } else if (key == QLatin1String("path")) {
            // An empty path is stored and written back as "; Path=", whereas an empty domain is
            // treated as absent.
            cookie.path = value;
        } else if (key == QLatin1String("secure")) {
            cookie.secure = true;
        } else if (key == QLatin1String("httponly")) {
            cookie.httpOnly = true;
        } else if (key == QLatin1String("samesite")) {
            cookie.sameSite = value;
        }
    }
    return cookie;
}

QString SetCookie::format() const {
    QString out = name + QLatin1Char('=') + value;
    if (expires) out += QStringLiteral("; Expires=") + formatCookieDate(*expires);
    if (maxAge) out += QStringLiteral("; Max-Age=") + QString::number(*maxAge);
    if (domain) out += QStringLiteral("; Domain=") + *domain;
    if (path) out += QStringLiteral("; Path=") + *path;
    if (secure) out += QStringLiteral("; Secure");
    if (httpOnly) out += QStringLiteral("; HttpOnly");
    if (sameSite) out += QStringLiteral("; SameSite=") + *sameSite;
    return out;
}

} // namespace pevra
