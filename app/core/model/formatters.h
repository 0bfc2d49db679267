#pragma once
// The Russian wording of times, dates, message previews, presence and file sizes. Times are
// milliseconds since the epoch shown in the computer's local time zone; the overloads with a
// zone and a "now" exist so that callers and tests can pin both.

#include "core/model/person.h"

#include <QString>
#include <QTimeZone>

namespace pevra {

// "09:05"; empty for ms below 1 and for a time outside the years 1 to 9999.
[[nodiscard]] QString clock(qint64 ms);
[[nodiscard]] QString clock(qint64 ms, const QTimeZone &zone);

// "Сегодня", "Вчера" (the previous calendar day), "5 мая", or "5 мая 2024" in another year;
// empty for a time outside the years 1 to 9999.
[[nodiscard]] QString dateLabel(qint64 ms);
[[nodiscard]] QString dateLabel(qint64 ms, qint64 nowMs, const QTimeZone &zone);

// The kind's label ("Фотография", ...) with the body after " · ", or the body alone for text.
[[nodiscard]] QString messagePreview(const QString &kind, const QString &body);

// "в сети", "был(а) вчера в 21:40", else the status, else "ПЕВРА".
[[nodiscard]] QString lastActivity(const Person &person);
[[nodiscard]] QString lastActivity(const Person &person, qint64 nowMs, const QTimeZone &zone);

// "2 КБ" (KiB rounded up) below 1 MiB, else "1.5 МБ".
[[nodiscard]] QString byteSize(qint64 bytes);

} // namespace pevra
