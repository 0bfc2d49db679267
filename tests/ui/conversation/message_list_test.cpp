/*
 * Checks how a message becomes the content of a bubble, and how the list widget lays bubbles out,
 * scrolls and answers the mouse. The first part runs tables of cases through pure functions; the
 * second drives a real widget with made-up events and observes its rectangles, counters and
 * signals. The fixtures build on each other: one writes and loads a tiny emoji catalog, the next
 * adds a list on top of it. The catalog and asset root are shared by the whole process, so they
 * are reset around each test. Scroll positions count from the bottom, with 0 at the newest
 * message.
 */
#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/model/formatters.h"
#include "ui/conversation/bubble_layout.h"
#include "ui/conversation/conversation_metrics.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include "message_samples.h"
#include "pevra_config.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;

namespace {

// The catalog entry and the test messages use the same string, so they match character for
// character.
const QString kThumbs = QStringLiteral("👍");

// A small emoji catalog with pictures, so that emoji-only texts and inline pictures exist.
class CatalogFixture : public ::testing::Test {
protected:
    // The old catalog is dropped and the root moved before anything is loaded, and the files are
    // complete before load() reads them. Otherwise a test could see entries left by an earlier
    // one.
    void SetUp() override {
        WebEmojiCatalog::resetForTest();
        setAssetRoot(dir.path());
        QDir().mkpath(dir.file("assets/emoji/modern"));
        // Only the fire has an animation file. The test for animated players relies on the thumb
        // having none.
        const QJsonArray catalog{
            QJsonObject{{"g", kThumbs}, {"n", "класс"}, {"k", ""}, {"f", "thumbs.png"}, {"c", 1}},
            QJsonObject{
                {"g", "🔥"}, {"n", "огонь"}, {"k", ""}, {"f", "fire.png"}, {"c", 7}, {"a", "fire.gif"}},
        };
        QFile f(dir.file("assets/emoji/catalog.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(catalog).toJson());
        // Closing flushes the JSON to disk, so the loader does not meet a half-written file.
        f.close();
        // These names must match the picture names in the catalog above.
        for (const char *file : {"thumbs.png", "fire.png"}) {
            QImage image(64, 64, QImage::Format_ARGB32);
            image.fill(Qt::yellow);
            image.save(dir.file(QStringLiteral("assets/emoji/modern/") + QLatin1String(file)));
        }
        bool done = false;
        // The coroutine reaches its captures through this lambda object, so the lambda stays a
        // named local until the wait below has ended.
        auto run = [&]() -> QCoro::Task<void> {
            co_await WebEmojiCatalog::load();
            done = true;
        };
        auto task = run();
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    // The temporary directory disappears with the fixture, so the root goes back to the regular
    // data directory for the tests that follow.
    void TearDown() override {
        WebEmojiCatalog::resetForTest();
        setAssetRoot(QStringLiteral(PEVRA_DATA_DIR));
    }
    TempDir dir;
};

// Keys in the extra object replace the defaults of the same name, so a test can change the peer as
// well as add fields.
Chat sampleChat(QJsonObject extra = {}) {
    QJsonObject o{{"id", "chat"}, {"peer", QJsonObject{{"id", "peer"}, {"name", "Борис"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return Chat(o);
}

// ---- pure tables ----

TEST(BubbleFacts, DeliveryMarkByStateAndPeerMarks) {
    // The peer's two values are the highest message ids that were read and delivered. Whether the
    // message is one's own is passed separately, not taken from the sender.
    struct Case {
        const char *name;
        Delivery delivery;
        qint64 id;
        bool mine;
        qint64 peerRead, peerDelivered;
        DeliveryMark expected;
    };
    // The order of precedence is visible here: somebody else's message has no mark, then the
    // pending and failed states win, and only then are ids compared. For message 7, marks of 6 and
    // 7 mean delivered but not read. Id 0 needs its own rule, since a plain comparison with
    // 1,000,000 would call an unconfirmed message read.
    const Case cases[] = {
        {"pending", Delivery::Pending, 0, true, 0, 0, DeliveryMark::Spinner},
        {"pending beats read", Delivery::Pending, 7, true, 100, 100, DeliveryMark::Spinner},
        {"failed", Delivery::Failed, 0, true, 100, 100, DeliveryMark::Error},
        {"read at its id", Delivery::Sent, 7, true, 7, 7, DeliveryMark::Read},
        {"delivered, read one below", Delivery::Sent, 7, true, 6, 7, DeliveryMark::Delivered},
        {"sent", Delivery::Sent, 7, true, 6, 6, DeliveryMark::Sent},
        {"unconfirmed id 0 with large peerRead", Delivery::Sent, 0, true, 1'000'000, 1'000'000,
         DeliveryMark::Sent},
        {"others never", Delivery::Sent, 7, false, 100, 100, DeliveryMark::None},
        {"others failed never", Delivery::Failed, 0, false, 0, 0, DeliveryMark::None},
    };
    for (const Case &c : cases) {
        const Message m = sampleMessage({c.id, "me", "x"}, c.delivery);
        EXPECT_EQ(deliveryMark(m, c.mine, c.peerRead, c.peerDelivered), c.expected) << c.name;
    }
}

TEST(BubbleFacts, TextByKind) {
    struct Case {
        const char *name;
        QString kind;
        QString body;
        QJsonObject extra;
        QString expected;
    };
    // Media take their text from the caption in the metadata and ignore the body; metadata of the
    // wrong type counts as no caption. A secret message shows its body only when the flag is
    // present and true, so a missing flag gives the same notice as a failed decryption and the
    // ciphertext never reaches the bubble.
    const Case cases[] = {
        {"text", "text", "Привет", {}, "Привет"},
        {"media caption", "image", "ignored", {{"meta", QJsonObject{{"caption", "Закат"}}}}, "Закат"},
        {"media without caption has no text", "video", "", {}, ""},
        {"caption not an object", "document", "", {{"meta", "nonsense"}}, ""},
        {"sticker is empty", "sticker", "🔥", {}, ""},
        {"secret decrypted", "secret", "тайна", {{"decrypted", true}}, "тайна"},
        {"secret not decrypted",
         "secret",
         "abc==",
         {{"decrypted", false}},
         "Не удалось расшифровать сообщение на этом устройстве"},
        {"secret without the flag",
         "secret",
         "abc==",
         {},
         "Не удалось расшифровать сообщение на этом устройстве"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bubbleText(sampleMessage({1, "peer", c.body, 1'700'000'000'000, c.kind, c.extra})),
                  c.expected)
            << c.name;
}

TEST(BubbleFacts, ForwardedNameOrHiddenAuthor) {
    // Only a name identifies the author; an id without one still gives the hidden-author label.
    EXPECT_EQ(forwardedLabel({{"name", "Дарья"}}), "Переслано от Дарья");
    EXPECT_EQ(forwardedLabel({{"id", "u5"}}), "Переслано от скрытого автора");
    const BubbleFacts f = bubbleFacts(
        sampleMessage({1, "peer", "x", 1, "text", {{"forwarded", QJsonObject{{"id", "u5"}}}}}), "me", false);
    EXPECT_EQ(f.forwarded, "Переслано от скрытого автора");
    EXPECT_TRUE(bubbleFacts(sampleMessage({1, "peer", "x"}), "me", false).forwarded.isEmpty());
}

TEST(BubbleFacts, AuthorLineAndQuote) {
    const QJsonObject author{{"id", "peer"}, {"name", "Борис"}};
    const Message theirs = sampleMessage({1, "peer", "x", 1, "text", {{"author", author}}});
    const Message mine = sampleMessage({2, "me", "x", 1, "text", {{"author", author}}});
    // The name appears only when the chat is a group and the message is somebody else's. The next
    // checks remove one condition at a time.
    EXPECT_EQ(bubbleFacts(theirs, "me", true).author, "Борис");
    EXPECT_TRUE(bubbleFacts(theirs, "me", false).author.isEmpty()); // not a group
    EXPECT_TRUE(bubbleFacts(mine, "me", true).author.isEmpty());
    EXPECT_FALSE(bubbleFacts(mine, "", true).mine); // signed out: nobody's own

    // The quoted message has no author name here, so a general heading stands in for it, while the
    // body and the id for jumping are kept.
    const BubbleFacts quoted = bubbleFacts(
        sampleMessage({3, "peer", "ok", 1, "text", {{"reply", sampleReply(9, QString(), "исходное")}}}), "me",
        false);
    EXPECT_TRUE(quoted.hasQuote);
    EXPECT_EQ(quoted.quoteAuthor, "Ответ");
    EXPECT_EQ(quoted.quoteBody, "исходное");
    EXPECT_EQ(quoted.quoteId, 9);
}

TEST(BubbleFacts, EmojiRangesAreFoundWithoutSegmenting) {
    struct Case {
        QString text;
        bool expected;
    };
    // Digits, # and * can begin a keycap emoji but are ordinary text on their own, so only the
    // full keycap sequence counts. Flags are pairs of regional letters and have to be caught too.
    // A false answer would make an emoji stay plain text.
    const Case cases[] = {
        {"Привет, как дела?", false},
        {"plain ascii 123 #*", false},
        {"", false},
        {"©", true},
        {"®", true},
        {"ℹ️", true},
        {"↔", true},
        {"㊙", true},
        {"#️⃣", true},
        {"текст 👍", true},
        {"🇷🇺", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mayHoldEmoji(c.text), c.expected) << c.text.toStdString();
}

using Jumbo = CatalogFixture;

// Jumbo size needs a plain text message of one to three emoji and nothing else. A quote, a forward
// label or a caption rules it out even when the text itself would qualify.
TEST_F(Jumbo, EmojiOnlyPlainMessagesOnly) {
    struct Case {
        const char *name;
        QString kind;
        QString body;
        QJsonObject extra;
        bool expected;
    };
    const Case cases[] = {
        {"alone", "text", kThumbs, {}, true},
        {"three", "text", kThumbs + "🔥" + kThumbs, {}, true},
        {"four is too many", "text", kThumbs + kThumbs + kThumbs + kThumbs, {}, false},
        {"with a word", "text", kThumbs + " ок", {}, false},
        {"as a reply", "text", kThumbs, {{"reply", sampleReply(1, "Борис", "x")}}, false},
        {"forwarded", "text", kThumbs, {{"forwarded", QJsonObject{{"name", "Дарья"}}}}, false},
        {"media caption", "image", "", {{"meta", QJsonObject{{"caption", kThumbs}}}}, false},
    };
    for (const Case &c : cases) {
        const BubbleFacts f =
            bubbleFacts(sampleMessage({1, "peer", c.body, 1, c.kind, c.extra}), "me", false);
        EXPECT_EQ(f.jumbo, c.expected) << c.name;
    }
}

// ---- the view ----

void mouse(QWidget *viewport, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    // Qt reports the buttons held after the event: none after a release, the pressed one
    // otherwise. A move has no button of its own, but must still carry the held one or it would
    // not count as dragging.
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(pos), QPointF(viewport->mapToGlobal(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(viewport, &e);
}

// Sends a press and a release at the same point, with no movement that could start a selection or
// a swipe.
void click(QWidget *viewport, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    mouse(viewport, QEvent::MouseButtonPress, pos, button);
    mouse(viewport, QEvent::MouseButtonRelease, pos, button);
}

// Moves in quarters, as a real hand gives several move events. Multiplying before dividing makes
// the last step land exactly on the target: for 54 pixels, 54 * 4 / 4 is 54, which the swipe
// threshold test depends on.
void drag(QWidget *viewport, QPoint from, QPoint to) {
    mouse(viewport, QEvent::MouseButtonPress, from);
    for (int i = 1; i <= 4; ++i)
        mouse(viewport, QEvent::MouseMove, from + (to - from) * i / 4);
    mouse(viewport, QEvent::MouseButtonRelease, to);
}

class ListFixture : public CatalogFixture {
protected:
    // The catalog has to be loaded before the list exists, so the base setup comes first. The
    // context follows the geometry and precedes any messages.
    void SetUp() override {
        CatalogFixture::SetUp();
        applyTheme(&root, pevraTheme(true));
        list = new MessageListView(&root);
        root.resize(900, 600);
        list->setGeometry(root.rect());
        list->setContext({QStringLiteral("me"), sampleChat(), false, std::nullopt, &prefs});
        root.show();
    }
    // Valid only for a bubble that is laid out. Otherwise it records a failure and returns an
    // empty rectangle, so the test goes on without reading an empty optional.
    QRect box(const Message &m) const {
        const auto r = list->bubbleRect(m.key());
        EXPECT_TRUE(r.has_value()) << m.key().toStdString();
        return r.value_or(QRect());
    }
    // Mouse events go to the viewport, whose coordinates the bubble rectangles use.
    QWidget *vp() const { return list->viewport(); }

    // Declared before the root widget, so it is destroyed after the list that holds a pointer to
    // it.
    EmojiPreferences prefs;
    QWidget root;
    MessageListView *list = nullptr;
};

using MessageListViewTest = ListFixture;

TEST_F(MessageListViewTest, DateSeparatorAboveOldestAndAtEachNewDay) {
    // A fixed time keeps the messages at the same distance from each other in every run.
    const qint64 day = 1'700'000'000'000;
    const Message only = sampleMessage({1, "peer", "один", day});
    list->setMessages(QList<Message>{only}, false, false);
    // The oldest message has a separator even with nothing before it to compare with.
    EXPECT_FALSE(list->separatorLabel(only.key()).isEmpty());

    const Message later = sampleMessage({2, "me", "тот же день", day + 60'000});
    const Message nextDay = sampleMessage({3, "peer", "назавтра", day + kSampleDay});
    list->setMessages(QList<Message>{only, later, nextDay}, false, false);
    EXPECT_EQ(list->separatorLabel(only.key()), dateLabel(day));
    EXPECT_TRUE(list->separatorLabel(later.key()).isEmpty());
    EXPECT_EQ(list->separatorLabel(nextDay.key()), dateLabel(day + kSampleDay));

    // An older page from the same day takes the separator over from the former oldest.
    const Message older = sampleMessage({0, "peer", "раньше", day - 60'000});
    // The separator belongs to the first message of a day in the present list, so it must be
    // worked out again for a row that itself did not change.
    list->setMessages(QList<Message>{older, only, later, nextDay}, false, false);
    EXPECT_FALSE(list->separatorLabel(older.key()).isEmpty());
    EXPECT_TRUE(list->separatorLabel(only.key()).isEmpty());
}

TEST_F(MessageListViewTest, OlderItemIsAButtonOrASpinner) {
    QList<Message> messages;
    for (int i = 1; i <= 3; ++i)
        messages.append(sampleMessage({i, "peer", "сообщение", 1'700'000'000'000 + i * 1000}));
    QSignalSpy older(list, &MessageListView::loadOlderRequested);
    // Short content sits at the bottom; the top item comes right above the oldest date.
    auto top = [&] {
        // Measured upwards from the first bubble: past the date separator, then half of the top
        // item to hit its middle. It is computed on each call because a new list may move the
        // rows.
        return QPoint(vp()->width() / 2,
                      box(messages.first()).top() - conv::kSeparatorHeight - conv::kTopItemHeight / 2);
    };

    // The first flag says that older messages exist, the second that they are being loaded. With
    // neither, the same spot must be dead.
    list->setMessages(messages, false, false);
    const qreal plain = list->extent();
    click(vp(), top());
    EXPECT_EQ(older.count(), 0); // no top item

    list->setMessages(messages, true, true);
    click(vp(), top());
    EXPECT_EQ(older.count(), 0); // a spinner while loading

    // The top item fits into the free space above short content, so it must not add to the
    // scrolling range.
    list->setMessages(messages, true, false);
    EXPECT_EQ(list->extent(), plain); // short content: still no scrolling
    click(vp(), top());
    EXPECT_EQ(older.count(), 1);
}

TEST_F(MessageListViewTest, HundredThousandMessagesLayOutOnlyWhatIsInView) {
    QList<Message> messages;
    messages.reserve(100'000);
    for (int i = 1; i <= 100'000; ++i)
        messages.append(sampleMessage({i, i % 3 ? "peer" : "me", "Сообщение номер " + QString::number(i),
                                       1'700'000'000'000 + i * 60'000LL}));
    // All hundred thousand rows are known to the list, but rows outside the view must rely on an
    // estimated height. Measuring each one would make opening a long chat slow.
    list->setMessages(messages, true, false);
    EXPECT_EQ(list->messageCount(), 100'000);
    EXPECT_EQ(list->position(), 0);
    EXPECT_TRUE(list->bubbleRect(messages.last().key()).has_value());
    // The view is 600 pixels high, so 60 rows leave generous room for rows kept ready around it.
    EXPECT_LT(list->laidOutCount(), 60);

    // The bound doubles because two separate places have been shown by now. The newest bubble no
    // longer has a rectangle, as it is far outside the view.
    list->jumpTo(list->extent() / 2);
    EXPECT_LT(list->laidOutCount(), 120);
    EXPECT_FALSE(list->bubbleRect(messages.last().key()).has_value());
}

TEST_F(MessageListViewTest, PositionFromTheBottomKeptWhenOlderArriveAndOnResize) {
    QList<Message> messages;
    for (int i = 100; i < 160; ++i)
        messages.append(sampleMessage(
            {i, i % 2 ? "peer" : "me", "Сообщение " + QString::number(i), 1'700'000'000'000 + i * 60'000LL}));
    list->setMessages(messages, true, false);
    // Puts the view 400 pixels above the newest end.
    list->jumpTo(400);
    ASSERT_EQ(list->position(), 400);
    // Messages run from oldest to newest, so this finds the highest bubble laid out. It is the one
    // nearest to the rows about to be added, and the first to show a jump.
    const Message anchor = [&] {
        for (const Message &m : messages) {
            if (list->bubbleRect(m.key())) return m;
        }
        return Message();
    }();
    const QRect before = box(anchor);

    QList<Message> older;
    for (int i = 1; i < 100; ++i)
        older.append(
            sampleMessage({i, "peer", "Старое " + QString::number(i), 1'700'000'000'000 + i * 60'000LL}));
    QSignalSpy laidOut(list, &MessageListView::laidOut);
    const qreal extent = list->extent();
    // The older page is put in front of the same messages. The content grows only above the view,
    // so a position counted from the bottom stays right without correction.
    list->setMessages(older + messages, true, false);
    EXPECT_GT(list->extent(), extent);
    EXPECT_GE(laidOut.count(), 1);
    EXPECT_EQ(list->position(), 400);
    EXPECT_EQ(box(anchor), before);

    // At the bottom a new width keeps the newest message in view.
    list->jumpTo(0);
    // The list is not in a layout, so it has to be resized by hand after its parent. Narrower
    // bubbles wrap and grow taller, yet position 0 must remain the newest end.
    root.resize(500, 600);
    list->setGeometry(root.rect());
    EXPECT_EQ(list->position(), 0);
    EXPECT_TRUE(list->bubbleRect(messages.last().key()).has_value());
}

TEST_F(MessageListViewTest, ScrollingDownOverRowsNotLaidOutMovesTheViewByTheScrollOnly) {
    // Long bodies are far taller than the estimate used before a row is laid out.
    QList<Message> messages;
    for (int i = 1; i <= 400; ++i)
        messages.append(sampleMessage({i, i % 2 ? "peer" : "me",
                                       QString("Длинное сообщение номер %1, ").arg(i).repeated(6),
                                       1'700'000'000'000 + i * 60'000LL}));
    list->setMessages(messages, false, false);
    // Jumping to the middle leaves the rows below unmeasured, so the steps that follow replace
    // estimates with real heights on the way.
    list->jumpTo(list->extent() / 2);
    for (int step = 0; step < 6; ++step) {
        const qreal p = list->position();
        std::optional<Message> seen;
        for (const Message &m : messages) {
            // The chosen bubble starts at least 100 pixels down, so after a step of 40 it is still
            // at 60 or lower and its rectangle can be read again.
            if (const auto r = list->bubbleRect(m.key()); r && r->top() >= 100) {
                seen = m;
                break;
            }
        }
        ASSERT_TRUE(seen);
        const QRect before = box(*seen);
        // If a real height differed from the estimate without the position being corrected, the
        // bubble would move by that difference as well as by the 40 pixels.
        list->jumpTo(p - 40); // towards the newest: rows below the view come in
        EXPECT_EQ(box(*seen).top(), before.top() - 40) << step;
    }
}

TEST_F(MessageListViewTest, AFreshListRemeasuresOnlyWhatChanged) {
    QList<Message> messages;
    for (int i = 1; i <= 8; ++i)
        messages.append(sampleMessage(
            {i, i % 2 ? "peer" : "me", "Сообщение " + QString::number(i), 1'700'000'000'000 + i * 60'000LL}));
    list->setMessages(messages, false, false);
    const int first = list->measureCount();
    // Eight short rows fit into the view together, so each is measured once and the number serves
    // as the base for the counts below.
    EXPECT_EQ(first, 8);

    // The controller hands a new list: the same messages (copies), one replaced by a new
    // object with a reaction, one new at the end, one confirmed (pending → sent).
    QList<Message> next = messages;
    // Index 3 holds message 4, and its text and time stay the same. The reaction adds a row of
    // chips, so the old height no longer fits.
    next[3] = sampleMessage({4,
                             "me",
                             "Сообщение 4",
                             1'700'000'000'000 + 4 * 60'000LL,
                             "text",
                             {{"reactions", sampleReactions({{"🔥", 1}})}}});
    // Only the delivery state of message 6 differs, and that is enough to measure it again. With
    // the reaction and the new message the total is 8 + 3 = 11.
    next[5] = next[5].withDelivery(Delivery::Pending);
    next.append(sampleMessage({9, "peer", "Новое", 1'700'000'000'000 + 9 * 60'000LL}));
    list->setMessages(MessageList(next), false, false);
    EXPECT_EQ(list->measureCount(), first + 3);
    EXPECT_EQ(list->messageCount(), 9);

    // The same list again measures nothing.
    list->setMessages(MessageList(next), false, false);
    EXPECT_EQ(list->measureCount(), first + 3);
}

TEST_F(MessageListViewTest, MarkupInABodyIsShownAsWritten) {
    const QString markup = QStringLiteral("<b>x</b><img src=file:///etc/passwd>");
    const Message tagged = sampleMessage({1, "peer", markup});
    // This is what the tagged text would look like if the markup were obeyed, so the difference in
    // width tells the two outcomes apart.
    const Message plainX = sampleMessage({2, "peer", "x", 1'700'000'000'000 + 1000});
    list->setMessages(QList<Message>{tagged, plainX}, false, false);
    // The whole text is laid out letter by letter: as wide as the markup, and selecting it
    // all gives the markup back.
    EXPECT_GT(box(tagged).width(), box(plainX).width() + 150);
    const QRect r = box(tagged);
    // The drag runs along the first text line, from the left padding to just inside the right
    // edge, beyond the last letter.
    drag(vp(), QPoint(r.left() + conv::kBubblePadX, r.top() + conv::kBubblePadTop + 8),
         QPoint(r.right() - 2, r.top() + conv::kBubblePadTop + 8));
    EXPECT_EQ(list->selectedText(), markup);
}

TEST_F(MessageListViewTest, CopyingASelectionGivesTheEmojiCharacters) {
    const QString body = QStringLiteral("Отлично 👍 договорились");
    const Message m = sampleMessage({1, "peer", body});
    list->setMessages(QList<Message>{m}, false, false);
    const QRect r = box(m);
    const int y = r.top() + conv::kBubblePadTop + 10;
    drag(vp(), QPoint(r.left() + conv::kBubblePadX, y), QPoint(r.right() - 2, y));
    EXPECT_EQ(list->selectedText(), body);
    // Emptied first, so text left from earlier cannot make the check pass.
    QApplication::clipboard()->clear();
    // The shortcut goes to the list itself, not to the viewport that takes the mouse events.
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(list, &copy);
    EXPECT_EQ(QApplication::clipboard()->text(), body);
    // A text layout keeps this character in the place of an inline picture. Copying has to turn it
    // back into the emoji.
    EXPECT_FALSE(QApplication::clipboard()->text().contains(QChar::ObjectReplacementCharacter));

    // Half-way: the picture copies whole or not at all.
    drag(vp(), QPoint(r.left() + conv::kBubblePadX, y), QPoint(r.left() + r.width() / 2, y));
    // The exact end depends on the font, so the test checks only that the part is a true beginning
    // of the body and does not stop inside the emoji, which takes two QChars.
    const QString part = list->selectedText();
    EXPECT_TRUE(body.startsWith(part));
    EXPECT_FALSE(part.endsWith(QChar(0xD83D))); // never half a surrogate pair
}

TEST_F(MessageListViewTest, TapsOnPartsReachTheirSignals) {
    const Message reacted = sampleMessage({1,
                                           "peer",
                                           "Реакции",
                                           1'700'000'000'000,
                                           "text",
                                           {{"reactions", sampleReactions({{"👍", 2}, {"🔥", 1}})}}});
    const Message quoting = sampleMessage({2,
                                           "peer",
                                           "Ответ на это",
                                           1'700'000'000'000 + 1000,
                                           "text",
                                           {{"reply", sampleReply(1, "Я", "Реакции")}}});
    const Message failed = sampleMessage({0, "me", "Не ушло", 1'700'000'000'000 + 2000}, Delivery::Failed);
    // Each message has a single part that can be pressed, so every click below has exactly one
    // right receiver.
    list->setMessages(QList<Message>{reacted, quoting, failed}, false, false);

    QSignalSpy reactions(list, &MessageListView::reactionTapped);
    QSignalSpy quotes(list, &MessageListView::replyQuoteTapped);
    QSignalSpy retries(list, &MessageListView::retryTapped);
    QSignalSpy menus(list, &MessageListView::menuRequested);

    const QRect rr = box(reacted);
    // The chips sit at the bottom of the bubble: up past the padding, then half a chip to its
    // middle. Six pixels in from the left padding falls on the first chip.
    const int chipY = rr.bottom() - conv::kBubblePadBottom - conv::kChipHeight / 2;
    click(vp(), QPoint(rr.left() + conv::kBubblePadX + 6, chipY));
    ASSERT_EQ(reactions.count(), 1);
    EXPECT_EQ(reactions[0][1].toString(), "👍");

    const QRect qr = box(quoting);
    // The quote is at the top of the bubble, above the message text, so this point is counted
    // downwards from the upper edge.
    click(vp(), QPoint(qr.left() + conv::kBubblePadX + 20, qr.top() + conv::kBubblePadTop + 12));
    ASSERT_EQ(quotes.count(), 1);
    EXPECT_EQ(quotes[0][0].value<Message>().key(), quoting.key());

    const QRect fr = box(failed);
    click(vp(), QPoint(fr.left() + conv::kBubblePadX + 10, fr.bottom() - conv::kBubblePadBottom - 8));
    ASSERT_EQ(retries.count(), 1);
    // An unsent message has id 0, so the client id is what tells it apart.
    EXPECT_EQ(retries[0][0].value<Message>().clientId(), failed.clientId());

    click(vp(), qr.center(), Qt::RightButton);
    ASSERT_EQ(menus.count(), 1);
    EXPECT_EQ(menus[0][0].value<Message>().key(), quoting.key());
    // One signal of each kind makes three; a right click or a press on another part must not have
    // added to them.
    EXPECT_EQ(reactions.count() + quotes.count() + retries.count(), 3); // nothing else fired
}

TEST_F(MessageListViewTest, OnlyJumboEmojiInViewGetAnimatedPlayers) {
    const Message jumbo = sampleMessage({1, "peer", "🔥" + kThumbs});
    const Message inline_ = sampleMessage({2, "peer", "горячо 🔥", 1'700'000'000'000 + 1000});
    list->setMessages(QList<Message>{jumbo, inline_}, false, false);
    // Searched again on every call, because players come and go with the settings and the scroll
    // position.
    auto players = [&] { return vp()->findChildren<WebEmojiImage *>(); };
    // One player: the fire of the jumbo message (the thumb has no animation, inline emoji
    // never animate), placed over its bubble and not in the way of presses.
    ASSERT_EQ(players().size(), 1);
    EXPECT_TRUE(box(jumbo).contains(players().first()->geometry().center()));
    EXPECT_TRUE(players().first()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The list follows the preference at once: no event loop runs between the change and the
    // check.
    prefs.setAnimation(false);
    EXPECT_TRUE(players().isEmpty());
    prefs.setAnimation(true);
    EXPECT_EQ(players().size(), 1);

    // Scrolled out of view, the player goes.
    QList<Message> many{jumbo};
    for (int i = 3; i < 60; ++i)
        many.append(sampleMessage({i, "me", "Ещё " + QString::number(i), 1'700'000'000'000 + i * 1000LL}));
    // The 57 newer rows push the jumbo message far above a view that shows the newest end, so its
    // player has to be removed.
    list->setMessages(many, false, false);
    EXPECT_TRUE(players().isEmpty());
}

TEST_F(MessageListViewTest, SwipeToReplyOnlyCompactConfirmedNotSecret) {
    struct Case {
        const char *name;
        bool compact;
        bool secret;
        qint64 id;
        int dx;
        bool replies;
    };
    // The swipe has to travel at least 54 pixels to the right, so 53 fails and a long move to the
    // left does nothing. The last three cases go well past that distance, so each fails only by
    // its own condition.
    const Case cases[] = {
        {"compact, 54", true, false, 5, 54, true},  {"compact, 53", true, false, 5, 53, false},
        {"leftwards", true, false, 5, -80, false},  {"wide layout", false, false, 5, 120, false},
        {"secret chat", true, true, 5, 120, false}, {"unconfirmed", true, false, 0, 120, false},
    };
    for (const Case &c : cases) {
        const Message m = sampleMessage({c.id, "peer", "Свайпни меня, пожалуйста, вправо"});
        // The same list is used for all cases, so the context is set again before each message;
        // otherwise a case would inherit the layout or the secret flag of the one before.
        list->setContext({QStringLiteral("me"),
                          sampleChat(c.secret ? QJsonObject{{"secret", true}} : QJsonObject{}), c.compact,
                          std::nullopt, &prefs});
        list->setMessages(QList<Message>{m}, false, false);
        // Made anew for each case, so its count starts from zero.
        QSignalSpy swipes(list, &MessageListView::swipeReply);
        const QRect r = box(m);
        const QPoint from(r.left() + 20, r.center().y());
        drag(vp(), from, from + QPoint(c.dx, 0));
        EXPECT_EQ(swipes.count(), c.replies ? 1 : 0) << c.name;
    }
}

} // namespace
