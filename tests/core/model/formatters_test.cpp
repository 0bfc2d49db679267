/*
 * Checks the functions that turn times, message kinds, presence and sizes into the Russian text
 * shown to users. Most tests are tables of named inputs and expected strings, run in one loop that
 * prints the case name on failure. Times are built as wall-clock times in a named zone and passed
 * with an explicit now, so results do not depend on the machine's clock or zone. The few calls
 * without these arguments use inputs whose answer is the same everywhere.
 */
#include "core/model/formatters.h"
#include "core/model/readers.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <limits>

using namespace pevra;

namespace {

// The zone is a static, so the reference stays valid for the whole run. The DateLabel table relies
// on this, as it stores references to zones.
const QTimeZone &berlin() {
    static const QTimeZone zone("Europe/Berlin");
    return zone;
}

const QTimeZone &newYork() {
    static const QTimeZone zone("America/New_York");
    return zone;
}

// Gives the UTC milliseconds of a wall-clock time in the zone. The time should exist there: on 31
// March 2024 Berlin skips from 02:00 to 03:00, which is why the summer-time case uses 03:30.
qint64 at(const QTimeZone &zone, int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), zone).toMSecsSinceEpoch();
}

} // namespace

// Without zone data the tests below would fail with puzzling times, so this one names the cause.
// It does not stop them from running.
TEST(Formatters, ZonesAreAvailable) {
    ASSERT_TRUE(berlin().isValid()) << "time-zone data (tzdata) is missing";
    ASSERT_TRUE(newYork().isValid()) << "time-zone data (tzdata) is missing";
}

TEST(Formatters, Clock) {
    // Zero and negative times mean no time, while 1 ms is a real one: in January 1970 Berlin was
    // an hour ahead of UTC, hence 01:00. A true midnight must still print 00:00, so the empty
    // result depends on the milliseconds and not on the hour.
    const struct {
        const char *name;
        qint64 ms;
        QString expected;
    } cases[] = {
        {"zero is empty", 0, QString()},
        {"negative is empty", -60000, QString()},
        {"first millisecond", 1, QStringLiteral("01:00")},
        {"leading zeros", at(berlin(), 2024, 5, 5, 7, 3), QStringLiteral("07:03")},
        {"evening", at(berlin(), 2024, 5, 5, 21, 40), QStringLiteral("21:40")},
        {"midnight", at(berlin(), 2024, 12, 31, 0, 0), QStringLiteral("00:00")},
        {"summer time", at(berlin(), 2024, 3, 31, 3, 30), QStringLiteral("03:30")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clock(c.ms, berlin()), c.expected) << c.name;
    // Uses the default zone, which is harmless here because zero gives an empty text in any zone.
    EXPECT_EQ(clock(0), QString());
}

TEST(Formatters, DateLabel) {
    // The label depends on calendar days in the given zone, not on elapsed hours. Today and
    // yesterday come first, even across a new year; other dates show day and month, with the year
    // added when it differs from that of now. Tomorrow has no word of its own and prints as a
    // date.
    const struct {
        const char *name;
        const QTimeZone &zone;
        qint64 ms;
        qint64 now;
        QString expected;
    } cases[] = {
        {"same day", berlin(), at(berlin(), 2024, 5, 5, 0, 1), at(berlin(), 2024, 5, 5, 23, 59),
         QStringLiteral("Сегодня")},
        {"late yesterday evening", berlin(), at(berlin(), 2024, 5, 4, 23, 59),
         at(berlin(), 2024, 5, 5, 0, 1), QStringLiteral("Вчера")},
        {"early yesterday", berlin(), at(berlin(), 2024, 5, 4, 0, 0),
         at(berlin(), 2024, 5, 5, 23, 59), QStringLiteral("Вчера")},
        {"two days ago", berlin(), at(berlin(), 2024, 5, 3, 23, 59),
         at(berlin(), 2024, 5, 5, 0, 1), QStringLiteral("3 мая")},
        {"tomorrow", berlin(), at(berlin(), 2024, 5, 6, 9, 0), at(berlin(), 2024, 5, 5, 9, 0),
         QStringLiteral("6 мая")},
        {"same day one year ago", berlin(), at(berlin(), 2023, 5, 5, 12, 0),
         at(berlin(), 2024, 5, 5, 12, 0), QStringLiteral("5 мая 2023")},
        {"yesterday across the new year", berlin(), at(berlin(), 2024, 12, 31, 23, 0),
         at(berlin(), 2025, 1, 1, 10, 0), QStringLiteral("Вчера")},
        {"last year's December", berlin(), at(berlin(), 2024, 12, 30, 8, 0),
         at(berlin(), 2025, 1, 1, 10, 0), QStringLiteral("30 декабря 2024")},
        // The day of the spring change has 23 hours: 24 hours before midnight lies on the
        // day before it.
        {"yesterday was the spring change", berlin(), at(berlin(), 2024, 3, 31, 12, 0),
         at(berlin(), 2024, 4, 1, 10, 0), QStringLiteral("Вчера")},
        {"late on the day before the spring change", berlin(), at(berlin(), 2024, 3, 30, 23, 30),
         at(berlin(), 2024, 4, 1, 10, 0), QStringLiteral("30 марта")},
        {"yesterday was the autumn change", berlin(), at(berlin(), 2024, 10, 27, 0, 30),
         at(berlin(), 2024, 10, 28, 0, 30), QStringLiteral("Вчера")},
        {"day before the autumn change", berlin(), at(berlin(), 2024, 10, 26, 23, 30),
         at(berlin(), 2024, 10, 28, 0, 30), QStringLiteral("26 октября")},
        {"New York spring change", newYork(), at(newYork(), 2024, 3, 10, 1, 0),
         at(newYork(), 2024, 3, 11, 0, 10), QStringLiteral("Вчера")},
        {"New York before the spring change", newYork(), at(newYork(), 2024, 3, 9, 23, 50),
         at(newYork(), 2024, 3, 11, 0, 10), QStringLiteral("9 марта")},
        {"the local date counts, not UTC", newYork(), at(newYork(), 2024, 6, 1, 22, 0),
         at(newYork(), 2024, 6, 2, 9, 0), QStringLiteral("Вчера")},
    };
    // Two cases defeat simple arithmetic. On the autumn change 27 October 00:30 lies 25 hours
    // before 28 October 00:30 and is still yesterday. In New York 1 June 22:00 is already 2 June
    // 02:00 in UTC, the same UTC day as now, yet the label must say yesterday.
    for (const auto &c : cases)
        EXPECT_EQ(dateLabel(c.ms, c.now, c.zone), c.expected) << c.name;

    // The names are in the genitive, the form Russian uses after a day number.
    const QString months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                              "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    for (int month = 1; month <= 12; ++month) {
        // Now is 1 January of the same year, so no year is printed, and even 15 January is too far
        // off to be today or yesterday.
        EXPECT_EQ(dateLabel(at(berlin(), 2030, month, 15, 12, 0), at(berlin(), 2030, 1, 1, 0, 0),
                            berlin()),
                  QStringLiteral("15 ") + months[month - 1]);
    }
    EXPECT_EQ(dateLabel(QDateTime::currentMSecsSinceEpoch()), QStringLiteral("Сегодня"));
}

// Server times that no date can hold (a peer's bad clock, a forged value) read as no time: the
// formatters give nothing rather than reading a month or an hour out of an invalid date.
TEST(Formatters, OutOfRangeTimesReadAsNoTime) {
    // A valid now, so an empty label can only come from the bad time.
    const qint64 now = at(berlin(), 2024, 5, 5, 12, 0);
    const struct {
        const char *name;
        // The values arrive as a double, a 64-bit integer or text, and each form has to end up as
        // no time.
        QJsonValue raw; // as the server sent it
    } cases[] = {
        {"1e300", 1e300},
        {"largest 64-bit value", QJsonValue(std::numeric_limits<qint64>::max())},
        {"largest 64-bit value as text", QString::number(std::numeric_limits<qint64>::max())},
        {"smallest 64-bit value", QJsonValue(std::numeric_limits<qint64>::min())},
        {"-1e300", -1e300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same raw value is tested along two paths: converted here for clock and dateLabel,
        // and read out of a Person by lastActivity.
        const qint64 ms = number(c.raw);
        // East and west of UTC the largest value overflows differently.
        for (const QTimeZone &zone : {berlin(), newYork(), QTimeZone::utc()}) {
            SCOPED_TRACE(zone.id().toStdString());
            EXPECT_EQ(clock(ms, zone), QString());
            EXPECT_EQ(dateLabel(ms, now, zone), QString());
            // With neither a usable time nor a status, lastActivity falls back to the app's name.
            EXPECT_EQ(lastActivity(Person(QJsonObject{{"last_seen", c.raw}}), now, zone), QStringLiteral("ПЕВРА"));
        }
        EXPECT_EQ(clock(ms), QString());
        EXPECT_EQ(dateLabel(ms), QString());
        EXPECT_EQ(lastActivity(Person(QJsonObject{{"last_seen", c.raw}})), QStringLiteral("ПЕВРА"));
        // A bad time must not hide the status, which comes before the fallback name.
        EXPECT_EQ(lastActivity(Person(QJsonObject{{"last_seen", c.raw}, {"status", QStringLiteral("в отпуске")}})),
                  QStringLiteral("в отпуске"));
    }
}

TEST(Formatters, MessagePreview) {
    // A known kind gives its label, joined to a non-empty body by a middle dot. Text, an empty
    // kind and an unknown kind such as poll show the body alone. Kinds are case-sensitive: Image
    // counts as unknown, and with no body the preview is empty.
    const struct {
        const char *kind;
        QString body;
        QString expected;
    } cases[] = {
        {"text", QStringLiteral("hi"), QStringLiteral("hi")},
        {"text", QString(), QString()},
        {"poll", QStringLiteral("вопрос"), QStringLiteral("вопрос")},
        {"", QStringLiteral("hi"), QStringLiteral("hi")},
        {"image", QString(), QStringLiteral("Фотография")},
        {"image", QStringLiteral("a caption"), QStringLiteral("Фотография · a caption")},
        {"video", QString(), QStringLiteral("Видео")},
        {"album", QStringLiteral("3"), QStringLiteral("Альбом · 3")},
        {"document", QStringLiteral("отчёт.pdf"), QStringLiteral("Файл · отчёт.pdf")},
        {"voice", QString(), QStringLiteral("Голосовое сообщение")},
        {"sticker", QString(), QStringLiteral("Стикер")},
        {"secret", QString(), QStringLiteral("Секретное сообщение")},
        {"Image", QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(messagePreview(QString::fromUtf8(c.kind), c.body), c.expected) << c.kind;
}

TEST(Formatters, LastActivity) {
    const qint64 now = at(berlin(), 2024, 5, 5, 12, 0);
    // The order of choice is online, then last seen, then status, then the app's name. Hidden
    // presence skips the first two: the case with online and last_seen both set still shows only
    // the status. Today and yesterday are lower case here because they stand inside a sentence.
    const struct {
        const char *name;
        QJsonObject raw;
        QString expected;
    } cases[] = {
        {"online", {{"online", true}, {"last_seen", now}}, QStringLiteral("в сети")},
        {"hidden presence shows the status, never online",
         {{"online", true}, {"presence_hidden", true}, {"last_seen", now},
          {"status", QStringLiteral("занят")}},
         QStringLiteral("занят")},
        {"hidden presence without status",
         {{"online", true}, {"presence_hidden", true}}, QStringLiteral("ПЕВРА")},
        {"seen yesterday", {{"last_seen", at(berlin(), 2024, 5, 4, 21, 40)}},
         QStringLiteral("был(а) вчера в 21:40")},
        {"seen today", {{"last_seen", at(berlin(), 2024, 5, 5, 9, 5)}},
         QStringLiteral("был(а) сегодня в 09:05")},
        {"seen earlier", {{"last_seen", at(berlin(), 2024, 4, 1, 8, 0)}},
         QStringLiteral("был(а) 1 апреля в 08:00")},
        {"seen last year", {{"last_seen", at(berlin(), 2023, 4, 1, 8, 0)}},
         QStringLiteral("был(а) 1 апреля 2023 в 08:00")},
        {"last seen as text", {{"last_seen", QString::number(at(berlin(), 2024, 5, 5, 9, 5))}},
         QStringLiteral("был(а) сегодня в 09:05")},
        {"never seen, with status", {{"status", QStringLiteral("в отпуске")}},
         QStringLiteral("в отпуске")},
        {"never seen", {{"last_seen", 0}}, QStringLiteral("ПЕВРА")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lastActivity(Person(c.raw), now, berlin()), c.expected) << c.name;
    // A number 1 counts as online just as true does. Online needs no time, so the default now and
    // zone do not matter.
    EXPECT_EQ(lastActivity(Person(QJsonObject{{"online", 1}})), QStringLiteral("в сети"));
}

TEST(Formatters, ByteSize) {
    // Below 1048576 bytes the size is rounded up to whole kilobytes, so 1025 gives 2 and one byte
    // gives 1. The unit is chosen before rounding, which is why 1048575 prints as 1024 КБ and not
    // 1.0 МБ. From there on one decimal is shown: 104858 bytes over ten megabytes is just above a
    // tenth, giving 10.1. There is no larger unit, so 5 GiB stays at 5120.0 МБ.
    const struct {
        qint64 bytes;
        QString expected;
    } cases[] = {
        {0, QStringLiteral("0 КБ")},
        {1, QStringLiteral("1 КБ")},
        {1024, QStringLiteral("1 КБ")},
        {1025, QStringLiteral("2 КБ")},
        {1048575, QStringLiteral("1024 КБ")},
        {1048576, QStringLiteral("1.0 МБ")},
        {1572864, QStringLiteral("1.5 МБ")},
        {10 * 1048576 + 104858, QStringLiteral("10.1 МБ")},
        {5368709120LL, QStringLiteral("5120.0 МБ")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(byteSize(c.bytes), c.expected) << c.bytes;
}
