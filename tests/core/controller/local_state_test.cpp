/*
 * Checks how drafts and unsent messages are saved as text and brought back for one account on one
 * server. encodeLocalState writes the text, decodeLocalState accepts it only if version, origin
 * and owner fit, and restoredState turns the record into drafts, outbox entries and failed
 * messages. The record carries the order of keys in separate lists, because a QJsonObject sorts
 * its keys and forgets the order of insertion.
 */
#include "core/api/api_error.h"
#include "core/controller/draft_map.h"
#include "core/controller/local_state.h"
#include "core/controller/outbox.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace pevra {
namespace {

const QUrl kBase("http://127.0.0.1:8470");

// Builds an outbox entry that restore accepts by default. The key appears again in data and in the
// optimistic copy; tests break one part at a time, or pass another kind or sender.
QJsonObject entry(const QString &key, const QString &chat, const QString &kind = "text",
                  const QString &sender = "u1") {
    return QJsonObject{
        {"chatId", chat},
        {"data", QJsonObject{{"body", "hi"}, {"clientId", key}, {"kind", kind}}},
        {"retryable", false},
        {"optimistic", QJsonObject{{"id", 0}, {"client_id", key}, {"chat_id", chat},
                                   {"sender_id", sender}, {"created_at", 5}, {"body", "hi"}}},
    };
}

TEST(AccountBucket, NamesAccountAndServerApart) {
    const QString bucket = accountBucket(kBase, "u1");
    // The bucket is the URL-safe Base64 form of the origin, a zero byte and the account id: 21 + 1
    // + 2 = 24 bytes. The length is given because the text would otherwise end at the zero byte.
    EXPECT_EQ(QByteArray::fromBase64(bucket.toLatin1(), QByteArray::Base64UrlEncoding),
              QByteArray("http://127.0.0.1:8470\0u1", 24));
    EXPECT_FALSE(bucket.contains('='));
    EXPECT_NE(accountBucket(QUrl("https://other.example"), "u1"), bucket);
    EXPECT_NE(accountBucket(kBase, "u2"), bucket);
    // The path of the base is not part of the origin.
    EXPECT_EQ(accountBucket(QUrl("http://127.0.0.1:8470/x/"), "u1"), bucket);
}

TEST(LocalState, RoundTripKeepsOrderAndLeavesSecretDraftsOut) {
    DraftMap drafts;
    // zchat goes in before achat, and k2 before k1 below, so a result in alphabetical order would
    // fail the checks.
    drafts.set("zchat", "draft z");
    drafts.set("secret", "never stored");
    drafts.set("achat", "draft a");
    Outbox outbox;
    const QString k2 = "BBBBBBBBBBBBBBBB";
    const QString k1 = "AAAAAAAAAAAAAAAA";
    outbox.insert(k2, entry(k2, "zchat"));
    outbox.insert(k1, entry(k1, "achat"));
    // The set names the chats whose drafts must stay out of the text, which leaves two of the
    // three.
    const QByteArray text = encodeLocalState(kBase, "u1", drafts, {"secret"}, outbox);

    const QJsonObject object = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(object.value("version").toInt(), 1);
    EXPECT_EQ(object.value("origin").toString(), "http://127.0.0.1:8470");
    EXPECT_EQ(object.value("owner").toString(), "u1");

    const LocalRecord record = decodeLocalState(QString::fromUtf8(text), kBase, "u1");
    EXPECT_EQ(record.draftOrder, (QStringList{"zchat", "achat"}));
    EXPECT_EQ(record.outboxOrder, (QStringList{k2, k1}));
    const RestoredState state = restoredState(record, "u1");
    ASSERT_EQ(state.drafts.size(), 2);
    EXPECT_EQ(state.drafts[0], qMakePair(QString("zchat"), QString("draft z")));
    ASSERT_EQ(state.outbox.size(), 2);
    EXPECT_EQ(state.outbox[0].first, k2);
    // The retryable flag survives as a stored false and is not dropped.
    EXPECT_EQ(state.outbox[0].second.value("retryable"), QJsonValue(false));
    ASSERT_EQ(state.failedMessages.size(), 2);
    EXPECT_EQ(state.failedMessages[1].first, "achat");
    // The optimistic copy comes back marked as failed and with its client id, which still ties it
    // to its outbox entry.
    EXPECT_EQ(state.failedMessages[1].second.delivery(), Delivery::Failed);
    EXPECT_EQ(state.failedMessages[1].second.clientId(), k1);
}

TEST(LocalState, DecodeRefusesRecordsOfAnotherAccountServerOrVersion) {
    const QString other = QStringLiteral("Локальные черновики относятся к другому аккаунту или серверу");
    struct Case {
        const char *name;
        QString text;
        // True when the refusal must be an ApiError with the message above, false when another
        // exception is expected.
        bool apiError;
    };
    const std::vector<Case> cases = {
        {"another owner", R"({"version":1,"origin":"http://127.0.0.1:8470","owner":"u2"})", true},
        {"another server", R"({"version":1,"origin":"https://x.example","owner":"u1"})", true},
        {"another version", R"({"version":2,"origin":"http://127.0.0.1:8470","owner":"u1"})", true},
        {"version as text", R"({"version":"1","origin":"http://127.0.0.1:8470","owner":"u1"})", true},
        {"not an object", R"([1,2])", true},
        {"not JSON", R"({"version":1,)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)decodeLocalState(c.text, kBase, "u1");
            ADD_FAILURE() << "accepted";
        } catch (const ApiError &error) {
            EXPECT_TRUE(c.apiError);
            EXPECT_EQ(error.status(), 0);
            EXPECT_EQ(error.message(), other);
        } catch (const std::exception &) {
            // Broken JSON ends here and not in the ApiError branch, so a caller can tell damaged
            // text from a record of another account.
            EXPECT_FALSE(c.apiError);
        }
    }
    // Having no stored text is not an error and gives an empty record.
    EXPECT_TRUE(decodeLocalState(std::nullopt, kBase, "u1").object.isEmpty());
}

TEST(LocalState, RestoreKeepsOnlyWellFormedOutboxEntries) {
    struct Case {
        const char *name;
        QString key;
        QJsonObject entry;
        // Being kept and being shown are separate: an entry whose optimistic copy has another
        // sender stays in the outbox but adds no failed message.
        bool kept;
        bool shownFailed;
    };
    // The shortest key allowed, mixing letters, digits, an underscore and a hyphen. The rows with
    // 15 and 65 characters mark both ends of the range from 16 to 64.
    const QString good = "abcDEF012_-xyzQR"; // 16 characters
    QJsonObject mismatched = entry(good, "c1");
    mismatched.insert("data", QJsonObject{{"clientId", "someOtherKey0000"}});
    QJsonObject noChat = entry(good, "c1");
    noChat.remove("chatId");
    const std::vector<Case> cases = {
        {"sixteen characters", good, entry(good, "c1"), true, true},
        {"sixty-four characters", QString(64, 'a'), entry(QString(64, 'a'), "c1"), true, true},
        {"fifteen characters", good.left(15), entry(good.left(15), "c1"), false, false},
        {"sixty-five characters", QString(65, 'a'), entry(QString(65, 'a'), "c1"), false, false},
        {"a character outside the set", "abcDEF012_-xyz.R", entry("abcDEF012_-xyz.R", "c1"), false, false},
        {"a secret message", good, entry(good, "c1", "secret"), false, false},
        {"data names another client id", good, mismatched, false, false},
        {"no chat", good, noChat, false, false},
        {"someone else's optimistic copy", good, entry(good, "c1", "text", "u9"), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalRecord record;
        // The record is put together by hand and not decoded, so the result depends on the checks
        // in restoredState alone.
        record.object.insert("outbox", QJsonObject{{c.key, c.entry}});
        record.outboxOrder = {c.key};
        const RestoredState state = restoredState(record, "u1");
        EXPECT_EQ(state.outbox.size(), c.kept ? 1 : 0);
        EXPECT_EQ(state.failedMessages.size(), c.shownFailed ? 1 : 0);
    }
}

} // namespace
} // namespace pevra
