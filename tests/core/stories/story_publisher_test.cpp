// StoryPublisher against a scripted server: the local checks before any upload, the duration
// limit, a retry that neither uploads again nor creates a second story, and single flight.

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/stories/story_publisher.h"
#include "http_test_server.h"
#include "test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// The handlers count uploads and creations, and the tests judge the publisher mainly by those
// counts. Fields such as duration and createFails are read when a request arrives, so a test can
// change them between two publishes.
class StoryPublisherTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen());
        server.setKeepBodyLimit(1024);
        server.route("POST", "/api/uploads", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ++uploads;
            if (holdUpload) {
                // Keeping the exchange leaves the request unanswered, which holds the publisher in
                // the middle of its upload until the test responds.
                held = ex;
                return;
            }
            ex->respondJson(200, {{"id", "m1"}, {"duration", duration}});
        });
        server.route("GET", "/api/stories", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"stories", listed}});
        });
        server.route("POST", "/api/stories", [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            ++creations;
            created = QJsonDocument::fromJson(req.body).object();
            // The story carries the media id it was created with. That is the link by which a
            // retry can recognise its own story in the list.
            const QJsonObject story{{"id", "s1"}, {"media", QJsonObject{{"id", created["mediaId"]}}}};
            if (createFails) {
                listed.append(story); // stored, but the answer is lost
                ex->respondJson(500, {{"error", "Сбой"}});
                return;
            }
            ex->respondJson(200, {{"story", story}});
        });
        api = std::make_unique<PevraApi>(nullptr, server.baseUrl());
    }

    // The file gets its length by resizing, so even the largest case needs no buffer in memory.
    // The default name is reused, and opening for writing empties the earlier file, so a second
    // file in one test needs its own name if the first is still wanted.
    QString file(qint64 bytes, const QString &name = QStringLiteral("p.jpg")) {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(bytes));
        return f.fileName();
    }

    // Turns a publish into a text that can be compared: the error message, or an empty string on
    // success. The same publisher can be passed again to test a retry.
    static QString failure(StoryPublisher &p) {
        try {
            await(p.publish(storyPayload("", "everyone", {}, 24, true, true, {})));
            return {};
        } catch (const ApiError &e) {
            return e.message();
        }
    }

    TempDir dir;
    HttpTestServer server;
    std::unique_ptr<PevraApi> api;
    int uploads = 0, creations = 0;
    double duration = 0;
    bool createFails = false, holdUpload = false;
    std::shared_ptr<HttpExchange> held;
    QJsonArray listed;
    QJsonObject created;
};

TEST_F(StoryPublisherTest, LocalChecksComeBeforeAnyUpload) {
    struct Case {
        qint64 bytes;
        QString mime;
        QString expected;
    } cases[] = {
        {StoryPublisher::kMaxBytes + 1, "image/jpeg", "Для истории выберите файл до 25 МБ"},
        {0, "image/jpeg", "Для истории выберите файл до 25 МБ"},
        {10, "image/bmp", "Выберите фотографию или видео MP4/WebM"},
    };
    for (const Case &c : cases) {
        StoryPublisher p(api.get(), "me", file(c.bytes), c.mime);
        EXPECT_EQ(failure(p), c.expected);
        // A refused publish must release the publisher, or a later attempt would be turned away as
        // already running.
        EXPECT_FALSE(p.busy());
    }
    EXPECT_EQ(uploads, 0);
    // Stronger than the upload count: the checks send nothing at all, not even a request for the
    // list.
    EXPECT_TRUE(server.requests().isEmpty());

    // A file of exactly the limit is accepted; the first case above is one byte larger.
    StoryPublisher exact(api.get(), "me", file(StoryPublisher::kMaxBytes), "image/png");
    EXPECT_EQ(failure(exact), "");
    EXPECT_EQ(uploads, 1);
}

TEST_F(StoryPublisherTest, DurationIsReadAsWholeSecondsAndTheUploadIsKept) {
    // Fractions are cut off, not rounded: 60.9 counts as 60 and passes, where rounding would give
    // 61 and a refusal.
    duration = 60.9;
    StoryPublisher passes(api.get(), "me", file(10, "a.mp4"), "video/mp4");
    EXPECT_EQ(failure(passes), "");

    duration = 61;
    StoryPublisher tooLong(api.get(), "me", file(10, "b.mp4"), "video/mp4");
    EXPECT_EQ(failure(tooLong), "Видео должно быть не длиннее 60 секунд");
    // The second try gives the same answer from the upload it already has. That makes two uploads
    // in all, one per publisher, and the single creation belongs to the video that passed.
    EXPECT_EQ(failure(tooLong), "Видео должно быть не длиннее 60 секунд");
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(creations, 1);
}

TEST_F(StoryPublisherTest, RetryAfterALostAnswerFindsTheStoryWithoutUploadingAgain) {
    // The flag stays set during the retry as well, so the retry can only succeed by finding the
    // stored story, not by creating it anew.
    createFails = true;
    StoryPublisher p(api.get(), "me & you", file(10), "image/jpeg");
    EXPECT_EQ(failure(p), "Сбой");
    EXPECT_FALSE(p.busy());
    // The finished upload is kept although the publish failed; the retry depends on it, both to
    // skip the upload and to know which media id to look for.
    ASSERT_TRUE(p.uploaded());
    const QJsonObject story = await(p.publish(storyPayload("", "everyone", {}, 24, true, true, {})));
    EXPECT_EQ(story["id"].toString(), "s1");
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(created["mediaId"].toString(), "m1");
    // The owner goes into the query encoded.
    EXPECT_EQ(server.requests().last().target, QByteArray("/api/stories?owner=me%20%26%20you"));
}

TEST_F(StoryPublisherTest, ASecondPublishWhileOneRunsFailsWithoutDisturbingIt) {
    holdUpload = true;
    StoryPublisher p(api.get(), "me", file(10), "image/jpeg");
    // The first publish is started without being awaited, because it cannot finish until the held
    // upload is answered further down.
    auto first = start(p.publish(storyPayload("", "everyone", {}, 24, true, true, {})));
    // Once the server holds the request, the first publish is certainly under way and the second
    // one cannot win by timing.
    ASSERT_TRUE(waitUntil([&] { return held != nullptr; }));
    EXPECT_TRUE(p.busy());
    try {
        await(p.publish(storyPayload("", "everyone", {}, 24, true, true, {})));
        ADD_FAILURE() << "a second publish ran";
    } catch (const ApiError &e) {
        // This 409 is raised by the publisher itself: the scripted server has no route that
        // answers with it.
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.message(), "История уже публикуется");
    }
    held->respondJson(200, {{"id", "m1"}});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(first->error);
    // The refused second call must neither clear the busy state early nor leave it set once the
    // first publish is done.
    EXPECT_FALSE(p.busy());
    EXPECT_EQ(uploads, 1);
}

} // namespace
} // namespace pevra::test
