#pragma once
// Lenient readers of JSON values. Server objects are read through these so that a missing or
// mistyped value never fails: it yields a neutral default.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace pevra {

// A JSON object as it is; a text holding a JSON object decoded; anything else an empty object.
[[nodiscard]] QJsonObject object(const QJsonValue &value);

// The JSON objects of a list, in order, other elements skipped; anything else an empty list.
[[nodiscard]] QList<QJsonObject> objects(const QJsonValue &value);

// A number truncated towards zero (NaN gives 0, values beyond the 64-bit range saturate);
// anything else turned into text and parsed as a decimal integer, 0 when that fails.
[[nodiscard]] qint64 number(const QJsonValue &value);

// True exactly for the boolean true and the number 1.
[[nodiscard]] bool flag(const QJsonValue &value);

// The value turned into text (7 reads as "7", true as "true", objects and lists as compact
// JSON); the fallback when the value is missing or null.
[[nodiscard]] QString text(const QJsonValue &value, const QString &fallback = QString());

} // namespace pevra
