/*
 * Tests notificationForMessage, which decides whether a message raises a notification and what it
 * says. Input holds one full set of arguments whose defaults do lead to a notification, so a row
 * changes just the field it is about, and run unpacks it into the call. The first test looks only
 * at whether a result comes back; the others check the title, the body and the ids inside it.
 */
#include "core/notify/notification_policy.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

// The cases name only the inputs they change; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace pevra;

namespace {

const QString kChat = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Must differ from the sender "anna" in message, or the default message would count as the user's
// own.
const QString kMe = QStringLiteral("me");

// Text that does not parse to an object gives an empty one, so a typo in a row's JSON acts like
// empty preferences.
QJsonObject json(const char *text) { return QJsonDocument::fromJson(text).object(); }

// The extra keys are written last, so they replace a base key of the same name or add a new one.
Chat direct(QJsonObject extra = {}) {
    QJsonObject raw{{"id", kChat}, {"peer", QJsonObject{{"name", "Анна"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) raw.insert(it.key(), it.value());
    return Chat(raw);
}

// The peer stays in place, so the group key alone is what makes this a group chat.
Chat group() { return direct(QJsonObject{{"group", QJsonObject{{"title", "Клуб"}}}}); }

// The chat_id matches the chat from direct; a row that changes one of them makes the message
// belong to another chat.
QJsonObject message(QJsonObject extra = {}) {
    QJsonObject raw{{"id", 42}, {"chat_id", kChat}, {"sender_id", "anna"}, {"body", "Привет"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) raw.insert(it.key(), it.value());
    return raw;
}

struct Input {
    // The leading :: is needed because inside the struct the plain name means this member, not the
    // function.
    QJsonObject message = ::message();
    std::optional<Chat> chat = direct();
    std::optional<QString> me = kMe;
    bool enabled = true;
    // Empty means no chat is open, so the focused window alone does not silence a message.
    std::optional<QString> open;
    QJsonObject preferences;
    bool focused = true;
};

std::optional<NotificationContent> run(const Input &in) {
    return notificationForMessage(in.message, in.chat, in.me, in.enabled, in.open, in.preferences, in.focused);
}

} // namespace

// A notification is dropped for the open chat only when the window is focused too. Preferences
// turn something off only with a real false: null and 0 in push_enabled leave it on. A secret chat
// follows the direct setting.
TEST(NotificationPolicy, WhoIsNotified) {
    // An hour to either side of now leaves a wide margin, so a slow run cannot carry a row across
    // the mute's end.
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + 3600'000;
    const qint64 earlier = QDateTime::currentMSecsSinceEpoch() - 3600'000;
    const struct {
        const char *name;
        Input in;
        bool notifies;
    } cases[] = {
        {"plain message, empty preferences", {}, true},
        {"notifications switched off", {.enabled = false}, false},
        {"signed out", {.me = std::nullopt}, false},
        {"chat not in the list", {.chat = std::nullopt}, false},
        {"no numeric id", {.message = message({{"id", "abc"}})}, false},
        {"id zero", {.message = message({{"id", 0}})}, false},
        {"message of another chat", {.message = message({{"chat_id", "other"}})}, false},
        {"own message", {.message = message({{"sender_id", kMe}})}, false},
        {"muted until later", {.chat = direct({{"muted_until", later}})}, false},
        {"mute that has run out", {.chat = direct({{"muted_until", earlier}})}, true},
        {"push off", {.preferences = json(R"({"push_enabled": false})")}, false},
        {"push null counts as on", {.preferences = json(R"({"push_enabled": null})")}, true},
        {"push 0 counts as on", {.preferences = json(R"({"push_enabled": 0})")}, true},
        {"groups off, direct chat", {.preferences = json(R"({"groups": false})")}, true},
        {"groups off, group chat", {.chat = group(), .preferences = json(R"({"groups": false})")}, false},
        {"direct off, group chat", {.chat = group(), .preferences = json(R"({"direct": false})")}, true},
        {"direct off, direct chat", {.preferences = json(R"({"direct": false})")}, false},
        {"direct off, secret chat", {.chat = direct({{"secret", true}}), .preferences = json(R"({"direct": false})")}, false},
        {"open and focused", {.open = kChat}, false},
        {"open but unfocused", {.open = kChat, .focused = false}, true},
        {"another chat open and focused", {.open = QStringLiteral("x")}, true},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.in).has_value(), c.notifies) << c.name;
}

// Secrecy is decided before the preview setting: a secret kind or a secret chat gives the generic
// title and the secret text, even with preview on. An ordinary photo with an empty body shows the
// label of its kind.
TEST(NotificationPolicy, WhatIsShown) {
    const QString secretBody = QStringLiteral("Новое секретное сообщение");
    const struct {
        const char *name;
        Input in;
        QString title;
        QString body;
    } cases[] = {
        {"preview", {}, "Анна", "Привет"},
        {"preview of a photo", {.message = message({{"kind", "image"}, {"body", ""}})}, "Анна", "Фотография"},
        {"preview off", {.preferences = json(R"({"preview": false})")}, "ПЕВРА", "Новое сообщение"},
        {"secret kind", {.message = message({{"kind", "secret"}})}, "ПЕВРА", secretBody},
        {"secret chat, preview on", {.chat = direct({{"secret", true}}), .preferences = json(R"({"preview": true})")},
         "ПЕВРА", secretBody},
        {"secret chat, preview off", {.chat = direct({{"secret", true}}), .preferences = json(R"({"preview": false})")},
         "ПЕВРА", secretBody},
    };
    for (const auto &c : cases) {
        const auto content = run(c.in);
        // ASSERT ends the test here, because reading through an empty optional below would be
        // undefined behaviour.
        ASSERT_TRUE(content) << c.name;
        EXPECT_EQ(content->title, c.title) << c.name;
        EXPECT_EQ(content->body, c.body) << c.name;
        // The ids are filled in even when the title and body are generic.
        EXPECT_EQ(content->chatId, kChat) << c.name;
        EXPECT_EQ(content->id, 42) << c.name;
    }
}

TEST(NotificationPolicy, IdKeepsThe31LowBits) {
    // The id is 2^31 + 5 = 2147483653; keeping the low 31 bits removes 2^31 and leaves 5. A double
    // holds this number exactly.
    const auto content = run({.message = message({{"id", double(2147483648LL + 5)}})});
    ASSERT_TRUE(content);
    EXPECT_EQ(content->id, 5);
}

// The limit is 180 UTF-16 units plus an ellipsis. After 179 letters the face takes units 180 and
// 181, so the cut would leave half of it and the whole pair goes, giving 179 letters. After 178
// letters it ends exactly at 180 and stays.
TEST(NotificationPolicy, LongBodiesAreCutWithoutSplittingAPair) {
    const QString face = QString::fromUtf8("\U0001F600"); // two UTF-16 units
    const struct {
        const char *name;
        QString body;
        QString expected;
    } cases[] = {
        {"exactly 180", QString(180, 'a'), QString(180, 'a')},
        {"200 cut to 180 plus ellipsis", QString(200, 'a'), QString(180, 'a') + QChar(0x2026)},
        {"pair across the cut is dropped whole", QString(179, 'a') + face + "bb", QString(179, 'a') + QChar(0x2026)},
        {"pair just before the cut is kept", QString(178, 'a') + face + "bb", QString(178, 'a') + face + QChar(0x2026)},
    };
    for (const auto &c : cases) {
        const auto content = run({.message = message({{"body", c.body}})});
        ASSERT_TRUE(content) << c.name;
        EXPECT_EQ(content->body, c.expected) << c.name;
        // 180 units and the one-unit ellipsis make 181 the longest result.
        EXPECT_LE(content->body.size(), 181) << c.name;
    }
}
