/*
 * Converts loosely typed JSON values into definite C++ ones without reporting errors. Numbers go
 * through a shared whole-number check first, for both the numeric and the text reader, so large
 * ids are not rounded through a double; only fractions and out-of-range values take the
 * floating-point path.
 */
#include "core/model/readers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>
#include <optional>

namespace pevra {

QJsonObject object(const QJsonValue &value) {
    if (value.isObject())
        return value.toObject();
    if (value.isString()) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8(), &error);
        // Text that parses to a JSON array is not an object, so it ends as an empty object too.
        if (error.error == QJsonParseError::NoError && document.isObject())
            return document.object();
    }
    return {};
}

QList<QJsonObject> objects(const QJsonValue &value) {
    QList<QJsonObject> result;
    if (!value.isArray())
        return result;
    const QJsonArray array = value.toArray();
    result.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (element.isObject())
            result.append(element.toObject());
    }
    return result;
}

namespace {

// Whole numbers that fit keep every digit (ids above 2^53 included).
std::optional<qint64> wholeNumber(const QJsonValue &value) {
    // toInteger() reports NaN as a whole number; keep it out.
    if (!std::isfinite(value.toDouble()))
        return std::nullopt;
    // toInteger() returns its default when the value is not a whole 64-bit number, so two
    // different defaults tell failure from a real result: 2.5 gives 0 and 1, which differ, while a
    // real 0 gives 0 both times.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a == b)
        return a;
    return std::nullopt;
}

qint64 truncated(double d) {
    // The largest qint64 is 2^63 - 1, which a double cannot hold exactly, so the upper test is
    // against 2^63 itself and includes equality.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(d))
        return 0;
    // Converting a double outside the target range is undefined; saturate instead.
    if (d >= kTwoTo63)
        return std::numeric_limits<qint64>::max();
    // Strictly less, because -2^63 is itself a valid qint64 and converts exactly.
    if (d < -kTwoTo63)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

} // namespace

qint64 number(const QJsonValue &value) {
    if (value.isDouble()) {
        if (const auto whole = wholeNumber(value))
            return *whole;
        return truncated(value.toDouble());
    }
    if (value.isString()) {
        bool ok = false;
        // The whole text must be an integer in range: "42" gives 42, but "12.5" and "12abc" give
        // 0. Oversized text also gives 0, unlike an oversized JSON number, which saturates.
        const qint64 parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

bool flag(const QJsonValue &value) {
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() == 1.0;
    return false;
}

QString text(const QJsonValue &value, const QString &fallback) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        if (const auto whole = wholeNumber(value))
            return QString::number(*whole);
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return fallback;
}

} // namespace pevra
