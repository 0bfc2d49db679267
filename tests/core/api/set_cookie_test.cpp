/*
 * Checks that Set-Cookie texts are read into a cookie and written back, and that cookie dates are
 * understood in several spellings. Parsing is lenient about attributes, which are left unset when
 * unreadable, but strict about the name, without which there is no cookie. Formatting and parsing
 * must be inverse to each other.
 */
#include "core/api/set_cookie.h"

#include <gtest/gtest.h>

using pevra::SetCookie;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

TEST(SetCookie, ReadsEveryAttributeCaseInsensitively) {
    // Only the first equals sign splits name from value, so the value keeps "abc=def". The leading
    // dot of the domain is kept, and the unknown Foo is passed over.
    auto c = SetCookie::parse("pevra_session=abc=def; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000; "
                              "secure; EXPIRES=Wed, 21 Oct 2015 07:28:00 GMT; domain=.127.0.0.1; Foo=bar");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "pevra_session");
    EXPECT_EQ(c->value, "abc=def");
    EXPECT_EQ(c->path, "/");
    EXPECT_TRUE(c->httpOnly);
    EXPECT_TRUE(c->secure);
    EXPECT_EQ(c->sameSite, "Strict");
    EXPECT_EQ(c->maxAge, 2592000);
    EXPECT_EQ(c->expires, utc(2015, 10, 21, 7, 28, 0));
    EXPECT_EQ(c->domain, ".127.0.0.1");
}

TEST(SetCookie, RefusesTextsWithoutANameValuePair) {
    for (const char *text : {"", "novalue", "=value", " ; Path=/"})
        EXPECT_FALSE(SetCookie::parse(text)) << text;
    // An empty value is allowed; only the missing name or equals sign is an error.
    auto empty = SetCookie::parse("a=");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->value, "");
}

TEST(SetCookie, IgnoresAttributeValuesItCannotRead) {
    // One bad attribute does not cost the whole cookie.
    auto c = SetCookie::parse("a=1; Max-Age=soon; Expires=tomorrow; Domain=");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->maxAge);
    EXPECT_FALSE(c->expires);
    EXPECT_FALSE(c->domain);
    // Negative and zero ages are kept as given and must stay distinct from an age that was not
    // set.
    EXPECT_EQ(SetCookie::parse("a=1; Max-Age=-5")->maxAge, -5);
    EXPECT_EQ(SetCookie::parse("a=1; Max-Age=0")->maxAge, 0);
}

TEST(SetCookie, FormatsAndParsesBackTheSameCookie) {
    SetCookie c;
    c.name = "s";
    c.value = "v1";
    c.expires = utc(2030, 1, 2, 3, 4, 5);
    c.maxAge = 60;
    c.domain = "127.0.0.1";
    c.path = "/api";
    c.secure = true;
    c.httpOnly = true;
    c.sameSite = "Lax";
    // The attribute order is fixed, and the date is padded to two digits.
    EXPECT_EQ(c.format(), "s=v1; Expires=Wed, 02 Jan 2030 03:04:05 GMT; Max-Age=60; Domain=127.0.0.1; "
                          "Path=/api; Secure; HttpOnly; SameSite=Lax");
    EXPECT_EQ(SetCookie::parse(c.format()), c);
    SetCookie bare;
    bare.name = "x";
    bare.value = "y";
    // Unset attributes leave no trace, not even a trailing semicolon.
    EXPECT_EQ(bare.format(), "x=y");
    EXPECT_EQ(SetCookie::parse(bare.format()), bare);
}

TEST(CookieDate, ReadsTheFormsServersSend) {
    const QDateTime expected = utc(1994, 11, 6, 8, 49, 37);
    // The two-digit year 94 means 1994, and weekday, zone, letter case and leading zeros may vary.
    for (const char *text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          "Sun, 06-Nov-1994 08:49:37 GMT", "6 nov 1994 8:49:37"})
        EXPECT_EQ(pevra::parseCookieDate(text), expected) << text;
    // A year of four digits is taken literally, even far ahead.
    EXPECT_EQ(pevra::parseCookieDate("Thu, 01 Jan 2065 00:00:00 GMT"), utc(2065, 1, 1, 0, 0, 0));
    // Impossible days and hours are refused instead of rolled over; so are the year 1500 and a
    // date without a time.
    for (const char *text : {"", "Sun, 31 Feb 2020 00:00:00 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                             "Sun, 06 Nov 1500 08:49:37 GMT", "06 Nov 1994"})
        EXPECT_FALSE(pevra::parseCookieDate(text)) << text;
}

} // namespace
