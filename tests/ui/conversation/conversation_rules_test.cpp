// The conversation's rules as plain values: scrolling and receipts, the composer's keys and
// limits, the message menu's entries, the header's status line and the forward targets.

#include "core/model/formatters.h"
#include "ui/conversation/chat_header.h"
#include "ui/conversation/composer_rules.h"
#include "ui/conversation/conversation_scroll.h"
#include "ui/conversation/forward_dialog.h"
#include "ui/conversation/message_menu.h"
#include "ui/conversation/pinned_bar.h"

#include "test_support.h"

#include <QJsonArray>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;

namespace {

// Builds a Message from JSON with fixed defaults: the body is "b", and created_at is a base in
// milliseconds plus the id, so a higher id is also a later message. An id of zero or below stands
// for a message not yet confirmed and also gets a client_id made from the negated id: msg(0, ...)
// carries "cid0" and msg(-1, ...) carries "cid1".
Message msg(qint64 id, const QString &sender, const QString &kind = "text", QJsonObject extra = {}) {
    QJsonObject o{{"id", id},    {"sender_id", sender}, {"kind", kind},
                  {"body", "b"}, {"chat_id", "c1"},     {"created_at", 1'700'000'000'000.0 + double(id)}};
    if (id <= 0) o.insert("client_id", QStringLiteral("cid%1").arg(-id));
    // The extra fields go in last, so a key that is already present is replaced instead of
    // duplicated. A case can therefore override a default such as the body as well as add
    // "decrypted" or "meta".
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return Message(o);
}

// Messages are passed oldest first; the receipt cases rely on this order when they ask for the
// newest one. list({}) gives an empty MessageList.
MessageList list(std::initializer_list<Message> messages) {
    return MessageList(QList<Message>(messages));
}

// ---- scrolling ----

TEST(ConversationScroll, LoadOlderAndAtBottomThresholds) {
    // The comparison is strict and measures what is left to the old end: at 820 of 1000 there are
    // 180 left and nothing loads, at 821 there are 179 and it does. An extent of 0 never loads,
    // whatever the position, while an extent of 100 is shorter than the threshold and so loads
    // already at position 0.
    const struct {
        qreal position, extent;
        bool load;
    } loads[] = {{819, 1000, false}, {820, 1000, false}, {821, 1000, true}, {1000, 1000, true},
                 {0, 0, false},      {10, 0, false},     {0, 100, true}};
    for (const auto &c : loads) {
        EXPECT_EQ(conversation::shouldLoadOlder(c.position, c.extent), c.load)
            << c.position << "/" << c.extent;
    }
    // Position 0 is the newest end of the conversation and grows towards older messages. The 70 px
    // limit itself no longer counts as the bottom.
    EXPECT_TRUE(conversation::atBottom(0));
    EXPECT_TRUE(conversation::atBottom(69.9));
    EXPECT_FALSE(conversation::atBottom(70));
}

TEST(ConversationScroll, ViewportIsHeldOnlyForNewMessagesBelowAReaderScrolledUp) {
    // A Tail is the message count plus the key of the last message. New messages below are
    // recognised by both changing: the count grows and the last key differs. An older page on top
    // grows the count from 3 to 53 but keeps "id:3", and a confirmed message changes the key but
    // keeps the count at 3, so neither holds the viewport.
    const conversation::Tail before{3, "id:3"};
    const struct {
        const char *what;
        bool attached;
        conversation::Tail now;
        qreal position;
        bool keeps;
    } cases[] = {
        {"61 px up, one new", true, {4, "id:4"}, 61, true},
        {"60 px up follows the newest", true, {4, "id:4"}, 60, false},
        {"not attached", false, {4, "id:4"}, 300, false},
        {"older page on top: same last key", true, {53, "id:3"}, 300, false},
        {"last one deleted", true, {2, "id:2"}, 300, false},
        {"pending replaced by confirmed: same count", true, {3, "id:9"}, 300, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(conversation::keepsViewport(c.attached, before, c.now, c.position), c.keeps) << c.what;
    }
    // The arguments are the position, the extent before and the extent after. The growth is added
    // to the position, 100 + (1080 - 1000) = 180, which keeps the same messages in view because
    // positions count from the newest end. An extent that stays equal or shrinks yields no
    // correction.
    EXPECT_EQ(conversation::heldPosition(100, 1000, 1080), 180);
    EXPECT_EQ(conversation::heldPosition(100, 1000, 1000), std::nullopt);
    EXPECT_EQ(conversation::heldPosition(100, 1000, 900), std::nullopt);
    EXPECT_EQ(conversation::heldPosition(1200, 1000, 1005), 1005); // clamped to the extent
    const conversation::Tail empty = conversation::Tail::of(MessageList());
    EXPECT_EQ(empty.count, 0);
    EXPECT_TRUE(empty.key.isEmpty());
}

// ---- receipts ----

TEST(ConversationReceipts, TargetIsTheNewestQualifyingMessage) {
    const QJsonObject sealed{{"decrypted", false}};
    const QJsonObject opened{{"decrypted", true}};
    // The search goes back from the newest message and skips own messages, those without a
    // confirmed id and secret ones still undecrypted. In the "unconfirmed" row the last message
    // has id 0, so the receipt falls back to id 1.
    const struct {
        const char *what;
        MessageList messages;
        std::optional<qint64> target;
    } cases[] = {
        {"empty", list({}), std::nullopt},
        {"only own", list({msg(1, "me"), msg(2, "me")}), std::nullopt},
        {"newest other skips own after it", list({msg(1, "u2"), msg(2, "u2"), msg(3, "me")}), 2},
        {"unconfirmed", list({msg(1, "u2"), msg(0, "u2")}), 1},
        {"undecrypted secret", list({msg(1, "u2", "secret", opened), msg(2, "u2", "secret", sealed)}), 1},
        {"decrypted secret", list({msg(5, "u2", "secret", opened)}), 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(conversation::receiptTarget(c.messages, "me"), c.target) << c.what;
    }
}

TEST(ConversationReceipts, GateAndFireConditions) {
    // Being active and at the bottom is required in each case; ready matters just for a secret
    // chat, which is why the first row passes with ready false.
    const struct {
        bool active, bottom, secret, ready, queue;
    } gates[] = {{true, true, false, false, true},
                 {false, true, false, false, false},
                 {true, false, false, false, false},
                 {true, true, true, false, false},
                 {true, true, true, true, true}};
    for (const auto &g : gates) {
        // This is aggregate initialisation, so the values must follow the field order of
        // ReceiptGate: active, bottom, secret, ready. All four are bool, and a swapped pair would
        // still compile.
        conversation::ReceiptGate gate{g.active, g.bottom, g.secret, g.ready};
        EXPECT_EQ(gate.mayQueue(), g.queue) << g.active << g.bottom << g.secret << g.ready;
    }
    // Firing checks the conditions again after the delay. Each following line breaks one of them:
    // a flag turned false, a different chat id, or no chat id at all.
    EXPECT_TRUE(conversation::mayFire(true, true, true, QString("c1"), "c1"));
    EXPECT_FALSE(conversation::mayFire(false, true, true, QString("c1"), "c1"));
    EXPECT_FALSE(conversation::mayFire(true, false, true, QString("c1"), "c1"));
    EXPECT_FALSE(conversation::mayFire(true, true, false, QString("c1"), "c1"));
    EXPECT_FALSE(conversation::mayFire(true, true, true, QString("c2"), "c1"));
    EXPECT_FALSE(conversation::mayFire(true, true, true, std::nullopt, "c1"));
}

TEST(ConversationReceipts, TenQueuesWithinTheDelayFireOnce) {
    int fired = 0;
    conversation::ReceiptDebounce debounce([&] { ++fired; });
    // The ten calls are spread over about 400 ms. The zero count after the loop requires that the
    // delay outlasts this span or starts again with each call.
    for (int i = 0; i < 10; ++i) {
        debounce.queue(true);
        spin(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(fired, 0);
    ASSERT_TRUE(waitUntil([&] { return fired > 0; }, std::chrono::seconds(3)));
    // The extra wait gives a second, unwanted shot time to arrive; checking right after the first
    // one would miss it.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(fired, 1);
    // A queue that the gate refuses cancels the pending one.
    debounce.queue(true);
    debounce.queue(false);
    EXPECT_FALSE(debounce.pending());
    // The wait has to be longer than the debounce delay, otherwise an uncancelled timer would go
    // unnoticed here. Raise it if the delay grows.
    spin(std::chrono::milliseconds(800));
    EXPECT_EQ(fired, 1);
}

// ---- composer ----

TEST(ComposerRules, EnterDecisions) {
    using composer::EnterAction;
    // Qt reports the main key as Key_Return and the numpad one as Key_Enter, so the key code alone
    // decides, with or without KeypadModifier. Ctrl does not prevent sending, Shift does, and
    // during composition Enter belongs to the input method.
    const struct {
        const char *what;
        int key;
        Qt::KeyboardModifiers mods;
        bool down, composing;
        EnterAction action;
    } cases[] = {
        {"main Enter", Qt::Key_Return, Qt::NoModifier, true, false, EnterAction::send},
        {"main Enter with Ctrl", Qt::Key_Return, Qt::ControlModifier, true, false, EnterAction::send},
        {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, true, false, EnterAction::pass},
        {"numpad Enter", Qt::Key_Enter, Qt::KeypadModifier, true, false, EnterAction::pass},
        {"Enter key without keypad flag", Qt::Key_Enter, Qt::NoModifier, true, false, EnterAction::pass},
        {"during composition", Qt::Key_Return, Qt::NoModifier, true, true, EnterAction::pass},
        {"key up", Qt::Key_Return, Qt::NoModifier, false, false, EnterAction::pass},
        {"another key", Qt::Key_A, Qt::NoModifier, true, false, EnterAction::pass},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(composer::enterAction(c.key, c.mods, c.down, c.composing), c.action) << c.what;
    }
}

TEST(ComposerRules, GraphemesForTypingAndUnitsForSending) {
    const QString flag = QStringLiteral("🇷🇺"); // one grapheme of four UTF-16 units
    // The letter e followed by a combining acute accent: two UTF-16 units that form one grapheme.
    const QString accented = QString::fromUtf16(u"e\u0301");
    EXPECT_EQ(composer::graphemeCount(""), 0);
    EXPECT_EQ(composer::graphemeCount("abc"), 3);
    EXPECT_EQ(composer::graphemeCount(flag + accented + "x"), 3);
    // The limit is given in graphemes but the result is in UTF-16 units, ready for cutting a
    // QString without splitting a character: one grapheme of the flag string gives 4. A limit
    // above the text's length gives the whole length.
    EXPECT_EQ(composer::graphemePrefixLength(flag + "x", 1), flag.size());
    EXPECT_EQ(composer::graphemePrefixLength(accented + "x", 1), 2);
    EXPECT_EQ(composer::graphemePrefixLength("ab", 5), 2);
    EXPECT_EQ(composer::graphemePrefixLength("ab", 0), 0);

    const QString emoji = QStringLiteral("😀");
    // The emoji rows below count on this surrogate pair: 2000 repeats make exactly 4000 units,
    // 2001 make 4002.
    ASSERT_EQ(emoji.size(), 2);
    // Trimming comes before the length check, so 4004 units with four outer spaces still pass as
    // 4000. Text that is too long is refused as a whole, never shortened, and gives the same
    // nullopt as blank text.
    const struct {
        const char *what;
        QString input;
        std::optional<QString> sent;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"spaces and line breaks", "  \n\t \n", std::nullopt},
        {"trimmed", "  привет\n", QString("привет")},
        {"4000 units", QString(4000, 'a'), QString(4000, 'a')},
        {"4000 units inside spaces", "  " + QString(4000, 'a') + "  ", QString(4000, 'a')},
        {"4001 units", QString(4001, 'a'), std::nullopt},
        {"2000 two-unit emoji", emoji.repeated(2000), emoji.repeated(2000)},
        {"2001 two-unit emoji", emoji.repeated(2001), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(composer::sendableText(c.input), c.sent) << c.what;
    }
    // The two measures differ: this text counts as 2001 graphemes, yet sendableText refuses it for
    // its 4002 units.
    EXPECT_EQ(composer::graphemeCount(emoji.repeated(2001)), 2001);
}

// ---- message menu ----

TEST(MessageMenu, WhichMessagesHaveOne) {
    // A menu needs a confirmed id above zero, and a message of kind "secret" has none even with
    // such an id.
    EXPECT_TRUE(menu::hasMenu(msg(5, "me")));
    EXPECT_FALSE(menu::hasMenu(msg(0, "me")));
    EXPECT_FALSE(menu::hasMenu(msg(-1, "me")));
    EXPECT_FALSE(menu::hasMenu(msg(7, "u2", "secret")));
}

TEST(MessageMenu, EntriesByKindOwnershipAndRole) {
    const Chat personal(QJsonObject{{"id", "c1"}, {"peer", QJsonObject{{"id", "u2"}}}});
    auto group = [](const char *role) {
        return Chat(QJsonObject{{"id", "g1"}, {"group", QJsonObject{{"role", role}, {"count", 3}}}});
    };
    const Message ownText = msg(5, "me");
    const Message otherText = msg(6, "u2");
    const Message ownPhoto = msg(7, "me", "image", {{"meta", QJsonObject{{"caption", "c"}}}});
    const Message ownSticker = msg(8, "me", "sticker");
    const Message ownVoice = msg(9, "me", "voice");
    // The keys are compared in order, so the rows also fix the sequence of the entries. "edit"
    // appears just for own text, not even for an own photo with a caption. "pin" is missing for a
    // plain group member, whose expected pinTitle is therefore empty.
    const struct {
        const char *what;
        Message message;
        Chat chat;
        // The message currently pinned in the chat, if there is one. The title turns to unpinning
        // when it is the very message the menu is opened for; with message 6 pinned, the menu of
        // message 5 still offers pinning.
        std::optional<Message> pinned;
        QStringList keys;
        QString pinTitle;
    } cases[] = {
        {"own text, personal",
         ownText,
         personal,
         std::nullopt,
         {"reply", "copy", "pin", "forward", "edit", "delete"},
         "Закрепить сообщение"},
        {"other's text",
         otherText,
         personal,
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
        {"pinned here",
         otherText,
         personal,
         otherText,
         {"reply", "copy", "pin", "forward", "delete"},
         "Открепить сообщение"},
        {"another one pinned",
         ownText,
         personal,
         otherText,
         {"reply", "copy", "pin", "forward", "edit", "delete"},
         "Закрепить сообщение"},
        {"own photo with caption",
         ownPhoto,
         personal,
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
        {"own sticker",
         ownSticker,
         personal,
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
        {"own voice",
         ownVoice,
         personal,
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
        {"group member",
         ownText,
         group("member"),
         std::nullopt,
         {"reply", "copy", "forward", "edit", "delete"},
         ""},
        {"group admin",
         otherText,
         group("admin"),
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
        {"group owner",
         otherText,
         group("owner"),
         std::nullopt,
         {"reply", "copy", "pin", "forward", "delete"},
         "Закрепить сообщение"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = menu::entries(c.message, c.chat, "me", c.pinned);
        QStringList keys;
        QString pinTitle;
        for (const auto &r : rows) {
            keys << r.key;
            if (r.key == "pin") pinTitle = r.title;
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(pinTitle, c.pinTitle);
    }
    // Signed out nothing is own.
    EXPECT_FALSE(menu::mine(msg(5, ""), ""));
    EXPECT_EQ(menu::kQuickReactions.size(), 7);
    // The heart is followed by the variation selector U+FE0F, which asks for the emoji form.
    // QString compares unit by unit, so a heart without the selector would not be equal.
    EXPECT_EQ(menu::kQuickReactions.first(), QString::fromUtf16(u"\u2764\uFE0F"));
}

// ---- header, pinned bar, forward targets ----

TEST(ChatStatusLine, TypingGroupCountAndActivity) {
    const qint64 now = 1'700'000'000'000;
    const Chat online(QJsonObject{{"id", "c1"}, {"peer", QJsonObject{{"id", "u2"}, {"online", true}}}});
    const Chat offline(QJsonObject{{"id", "c1"}, {"peer", QJsonObject{{"id", "u2"}, {"status", "занят"}}}});
    auto group = [](int count) {
        return Chat(
            QJsonObject{{"id", "g"}, {"group", QJsonObject{{"count", count}}}, {"peer", QJsonObject{}}});
    };
    // The bool in ChatStatus follows the peer being online, not typing: the online peer keeps true
    // while typing, the group has false. The offline row takes its text from lastActivity with the
    // same now and the system time zone, so the expectation does not depend on the machine's zone.
    const struct {
        const char *what;
        Chat chat;
        bool typing;
        ChatStatus status;
    } cases[] = {
        {"online", online, false, {"в сети", true}},
        {"typing wins, still green", online, true, {"печатает…", true}},
        {"status", offline, false, {lastActivity(offline.peer(), now, QTimeZone::systemTimeZone()), false}},
        {"one member, no plural forms", group(1), false, {"1 участников", false}},
        {"five members", group(5), false, {"5 участников", false}},
        {"group typing", group(5), true, {"печатает…", false}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(chatStatus(c.chat, c.typing, now), c.status) << c.what;
    }
}

TEST(ChatPieces, PinnedTextAndForwardTargets) {
    // The body is shown when there is one, here the "b" that msg() fills in; a photo with an empty
    // body falls back to the preview for its kind.
    EXPECT_EQ(pinnedText(msg(1, "u2")), "b");
    const Message photo(QJsonObject{{"id", 2}, {"kind", "image"}, {"body", ""}});
    EXPECT_EQ(pinnedText(photo), messagePreview("image", ""));

    // Secret chats are left out whether "secret" is true or an object, even an empty one, while a
    // group with an empty object stays a target. The remaining chats keep their order.
    const QList<Chat> chats = {Chat(QJsonObject{{"id", "a"}}),
                               Chat(QJsonObject{{"id", "s"}, {"secret", true}}),
                               Chat(QJsonObject{{"id", "g"}, {"group", QJsonObject{}}}),
                               Chat(QJsonObject{{"id", "s2"}, {"secret", QJsonObject{}}})};
    QStringList ids;
    for (const Chat &c : forwardTargets(chats))
        ids << c.id();
    EXPECT_EQ(ids, (QStringList{"a", "g"}));
}

} // namespace
