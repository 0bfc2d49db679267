/*
 * Turns times, dates, message kinds, last-seen data and byte counts into Russian text for display.
 * The time functions come in pairs, one for the local zone and one for a given zone; both convert
 * the milliseconds to a QDateTime and hand it to a shared helper, so the wording cannot differ
 * between them. The helpers give an empty string for a time that shown() refuses. lastActivity()
 * builds on the same functions: it passes lambdas picking the local or the zoned variants to one
 * template, which decides what to show.
 */
#include "core/model/formatters.h"

#include <QDateTime>

#include <array>

namespace pevra {

namespace {

// Times outside the four-digit years (1e300, the largest 64-bit value: in some zones no valid
// date at all, in others one 292 million years away) read as no time.
bool shown(const QDateTime &local) {
    if (!local.isValid() || !local.date().isValid() || !local.time().isValid())
        return false;
    // QDate has no year 0 and counts years BC as negative, so the lower limit drops those; the
    // upper one keeps the year at four digits.
    const int year = local.date().year();
    return year >= 1 && year <= 9999;
}

QString clockOf(const QDateTime &local) {
    if (!shown(local))
        return QString();
    const QTime time = local.time();
    return QStringLiteral("%1:%2")
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

// local and today must be taken in the same zone, or the label could be a day off near midnight.
QString dateLabelOf(const QDateTime &local, const QDate &today) {
    if (!shown(local))
        return QString();
    const QDate date = local.date();
    if (date == today)
        return QStringLiteral("Сегодня");
    // The previous calendar day, not "midnight minus 24 hours": days around a
    // daylight-saving change are 23 or 25 hours long.
    if (date == today.addDays(-1))
        return QStringLiteral("Вчера");
    static const std::array<QString, 12> months = {
        QStringLiteral("января"),  QStringLiteral("февраля"), QStringLiteral("марта"),
        QStringLiteral("апреля"),  QStringLiteral("мая"),     QStringLiteral("июня"),
        QStringLiteral("июля"),    QStringLiteral("августа"), QStringLiteral("сентября"),
        QStringLiteral("октября"), QStringLiteral("ноября"),  QStringLiteral("декабря"),
    };
    // shown() has accepted the date, so month() is 1 to 12 and the index stays within 0 to 11.
    QString label = QString::number(date.day()) + QLatin1Char(' ') +
                    months[static_cast<size_t>(date.month() - 1)];
    // Today and yesterday have returned already, so on 1 January the day before reads "Вчера" with
    // no year. The padding turns year 987 into "0987".
    if (date.year() != today.year())
        label += QLatin1Char(' ') + QString::number(date.year()).rightJustified(4, QLatin1Char('0'));
    return label;
}

// toLower() is for "Сегодня" and "Вчера", which stand mid-sentence here; the month names are lower
// case already.
QString seenText(const QString &date, const QString &time) {
    return QStringLiteral("был(а) ") + date.toLower() + QStringLiteral(" в ") + time;
}

// seen(at) formats the last-seen time; called only when it is shown. valid(at) tells a time that
// a date can hold; any other counts as never reported.
template <typename Seen, typename Valid>
QString lastActivityOf(const Person &person, Seen seen, Valid valid) {
    if (person.online())
        return QStringLiteral("в сети");
    if (const qint64 at = person.lastSeen(); !person.hiddenPresence() && at != 0 && valid(at))
        return seen(at);
    // Reached when the person is not online and presence is hidden, the time is 0 or valid()
    // refuses it.
    const QString status = person.status();
    return status.isEmpty() ? QStringLiteral("ПЕВРА") : status;
}

} // namespace

QString clock(qint64 ms) {
    if (ms < 1)
        return QString();
    return clockOf(QDateTime::fromMSecsSinceEpoch(ms));
}

QString clock(qint64 ms, const QTimeZone &zone) {
    if (ms < 1)
        return QString();
    return clockOf(QDateTime::fromMSecsSinceEpoch(ms, zone));
}

QString dateLabel(qint64 ms) {
    return dateLabelOf(QDateTime::fromMSecsSinceEpoch(ms), QDate::currentDate());
}

QString dateLabel(qint64 ms, qint64 nowMs, const QTimeZone &zone) {
    return dateLabelOf(QDateTime::fromMSecsSinceEpoch(ms, zone), QDateTime::fromMSecsSinceEpoch(nowMs, zone).date());
}

QString messagePreview(const QString &kind, const QString &body) {
    struct Label {
        QLatin1String kind;
        QString text;
    };
    static const std::array<Label, 7> labels = {{
        {QLatin1String("image"), QStringLiteral("Фотография")},
        {QLatin1String("video"), QStringLiteral("Видео")},
        {QLatin1String("album"), QStringLiteral("Альбом")},
        {QLatin1String("document"), QStringLiteral("Файл")},
        {QLatin1String("voice"), QStringLiteral("Голосовое сообщение")},
        {QLatin1String("sticker"), QStringLiteral("Стикер")},
        {QLatin1String("secret"), QStringLiteral("Секретное сообщение")},
    }};
    for (const Label &label : labels) {
        // A kind without a label, such as "text", matches nothing and falls out of the loop to the
        // bare body.
        if (kind == label.kind)
            return body.isEmpty() ? label.text : label.text + QStringLiteral(" · ") + body;
    }
    return body;
}

QString lastActivity(const Person &person) {
    return lastActivityOf(
        person, [](qint64 at) { return seenText(dateLabel(at), clock(at)); },
        [](qint64 at) { return shown(QDateTime::fromMSecsSinceEpoch(at)); });
}

QString lastActivity(const Person &person, qint64 nowMs, const QTimeZone &zone) {
    return lastActivityOf(
        person, [&](qint64 at) { return seenText(dateLabel(at, nowMs, zone), clock(at, zone)); },
        [&](qint64 at) { return shown(QDateTime::fromMSecsSinceEpoch(at, zone)); });
}

QString byteSize(qint64 bytes) {
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * 1024;
    // 1 byte gives 0 + 1 = "1 КБ", 1536 bytes give 1 + 1 = "2 КБ", and one byte short of a MiB
    // gives 1023 + 1 = "1024 КБ".
    if (bytes < kMiB) {
        // Rounded up; integer division already rounds negative values up.
        const qint64 kib = bytes / kKiB + (bytes % kKiB > 0 ? 1 : 0);
        return QString::number(kib) + QStringLiteral(" КБ");
    }
    return QString::number(static_cast<double>(bytes) / static_cast<double>(kMiB), 'f', 1) +
           QStringLiteral(" МБ");
}

} // namespace pevra
