// The rules of the account and secret-chat screens that need no server: the form validators, the
// sign-in link reader and what the secret-chat card offers.

#include "core/api/api_error.h"
#include "core/secret/secret_chats.h"
#include "ui/account/account_entry.h"
#include "ui/account/device_login_screens.h"
#include "ui/account/devices_privacy.h"
#include "ui/secret/secret_screens.h"

#include <gtest/gtest.h>

namespace pevra {
namespace {

// The expected messages are written out in full, so a change of wording in a validator fails these
// tests.
const QString kLogin = QStringLiteral("Логин: 3–24 латинские буквы, цифры или _");
const QString kPassword = QStringLiteral("Пароль: от 10 до 128 символов");
const QString kCode = QStringLiteral("Введите резервный код из 20 символов");

TEST(AccountValidators, LoginsPasswordsAndCodes) {
    // Outer white space does not count: "anna" followed by a newline passes, while a newline in
    // the middle fails. The cases sit on both sides of the limits, 2 and 3 characters, 24 and 25.
    // "1abc" shows that a digit cannot come first, and the Cyrillic login that being a letter is
    // not enough.
    const struct {
        QString value;
        bool valid;
    } logins[] = {{"a12", true},  {"  anna_1  ", true}, {"1abc", false},          {"ab", false},
                  {QString(24, 'a'), true}, {QString(25, 'a'), false}, {"anna\n", true}, {"anna\nx", false},
                  {"анна", false}, {"", false}};
    for (const auto &c : logins) {
        EXPECT_EQ(validateUsername(c.value), c.valid ? std::nullopt : std::optional(kLogin)) << c.value.toStdString();
    }
    // Both ends of the range are tested from either side. The password is one repeated letter, so
    // length alone decides and no mix of characters is demanded.
    for (const auto &[length, valid] : {std::pair{0, false}, {9, false}, {10, true}, {128, true}, {129, false}}) {
        EXPECT_EQ(validatePassword(QString(length, 'p')), valid ? std::nullopt : std::optional(kPassword)) << length;
    }
    // Dashes, spaces and capital letters are accepted around the twenty hexadecimal digits. The
    // refused codes have 19 digits, 21 digits, a "g" at full length, and a percent escape, which
    // must not be decoded into white space and trimmed.
    const struct {
        QString value;
        bool valid;
    } codes[] = {{"0123456789abcdef0123", true},
                 {"01234-56789-ABCDE-F0123", true},
                 {" 0123 4567 89ab cdef 0123 ", true},
                 {"0123456789abcdef012", false},
                 {"0123456789abcdef01234", false},
                 {"0123456789abcdefg123", false},
                 {"0123456789abcdef0123%0A", false}};
    for (const auto &c : codes) {
        EXPECT_EQ(validateRecoveryCode(c.value), c.valid ? std::nullopt : std::optional(kCode)) << c.value.toStdString();
    }
}

TEST(DeviceLoginToken, LinksOfThisServerOnly) {
    const QString token = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-6");
    // The cases below cut the token to 42 characters to make it one too short, which holds only
    // while the full one has exactly 43.
    ASSERT_EQ(token.size(), 43);
    const QUrl base(QStringLiteral("https://chat.example"));
    const QString foreign = QStringLiteral("Это не QR-ссылка входа вашего сервера ПЕВРА");
    const QString bad = QStringLiteral("Некорректная ссылка входа");
    // Two refusals are kept apart. A link with another scheme, host, port, user part or key is
    // foreign; a link of this server, or a bare text, with a malformed token is bad. Port 443
    // written out equals the https default, and the case of the host does not matter.
    const struct {
        QString text;
        QString error; // empty: accepted
    } cases[] = {
        {token, {}},
        {"  " + token + "\n", {}},
        {"https://chat.example/#device=" + token, {}},
        {"https://chat.example:443/#device=" + token, {}},
        {"https://CHAT.example/#device=" + token + "&x=1", {}},
        {"https://chat.example/#device=" + token.left(42), bad},
        {token.left(42), bad},
        {token + "%0A", bad},
        {"https://chat.example/#device=" + token + "%0A", bad},
        {"https://chat.example/#device=" + token + "%41", bad},
        {"https://chat.example/#login=" + token, foreign},
        {"https://chat.example/?device=" + token, foreign},
        {"http://chat.example/#device=" + token, foreign},
        {"https://chat.example:8443/#device=" + token, foreign},
        {"https://other.example/#device=" + token, foreign},
        {"https://user@chat.example/#device=" + token, foreign},
        {"ftp://chat.example/#device=" + token, foreign},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Either way of going wrong is caught: a bad link that is accepted fails the check for an
        // empty error, and a good link that is refused fails the comparison of the messages.
        try {
            EXPECT_EQ(parseDeviceLoginToken(c.text, base), token);
            EXPECT_TRUE(c.error.isEmpty());
        } catch (const ApiError &e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

TEST(SecretCard, OfferFollowsTheStateAndWhoInvited) {
    // The account asking is "me". A pending chat offers accept to the invited side and cancel to
    // the one who invited; an empty state is treated like an active chat and offers retry.
    const struct {
        QJsonObject state;
        SecretCardAction action;
    } cases[] = {
        {{{"state", "pending"}, {"initiator", "peer"}}, SecretCardAction::accept},
        {{{"state", "pending"}, {"initiator", "me"}}, SecretCardAction::cancel},
        {{{"state", "active"}, {"initiator", "me"}}, SecretCardAction::retry},
        {{}, SecretCardAction::retry},
        {{{"state", "closed"}}, SecretCardAction::none},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(secretCardAction(c.state, QStringLiteral("me")), c.action) << c.state.value("state").toString().toStdString();
    }
    // Signed out nobody is the initiator.
    EXPECT_EQ(secretCardAction({{"state", "pending"}, {"initiator", ""}}, QString()), SecretCardAction::accept);
    QStringList labels;
    // Checks the order of the timers together with their labels, from no timer up to seven days.
    for (const int t : kSecretTimers) labels << secretTimerLabel(t);
    EXPECT_EQ(labels, (QStringList{"Без таймера", "15 секунд", "1 минута", "1 час", "1 день", "7 дней"}));
}

TEST(Privacy, ModeLabelsAndTheOrderOfChosenPeople) {
    // Only the first two rules are well formed. The others must fall back to the label for chosen
    // people instead of claiming a mode that was not set.
    const QJsonObject rules{{"calls", QJsonObject{{"mode", "nobody"}}},
                            {"bio", QJsonObject{{"mode", "contacts"}}},
                            {"status", QJsonObject{{"mode", "strange"}}},
                            {"avatar", "everyone"}};
    EXPECT_EQ(privacyModeLabel(rules, "calls"), QStringLiteral("Никто"));
    EXPECT_EQ(privacyModeLabel(rules, "bio"), QStringLiteral("Мои контакты"));
    EXPECT_EQ(privacyModeLabel(rules, "status"), QStringLiteral("Избранные")) << "unknown mode";
    EXPECT_EQ(privacyModeLabel(rules, "groups"), QStringLiteral("Избранные")) << "missing rule";
    EXPECT_EQ(privacyModeLabel(rules, "avatar"), QStringLiteral("Избранные")) << "not an object";
    EXPECT_EQ(privacyFields().size(), 10);
    // Kept ones first in their earlier order, then the new ones as they were checked.
    EXPECT_EQ(selectedOrder({"a", "b", "c"}, {"z", "c", "a", "y"}), (QStringList{"a", "c", "z", "y"}));
    EXPECT_EQ(selectedOrder({"a"}, {}), QStringList());
}

} // namespace
} // namespace pevra
