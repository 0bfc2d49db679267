// Publishing against the real server: a photo story for contacts reaches a contact and not a
// stranger, a retry after success returns the same story, and an edit keeps the lifetime.

#include "core/api/pevra_api.h"
#include "core/stories/story_publisher.h"
#include "server_harness.h"
#include "test_support.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;

TEST(StoryServer, PublishesForContactsOnceAndEditsKeepTheLifetime) {
    TempDir data;
    srv::ServerProcess server(data.file("server").toStdString());
    srv::Client a(server.port()), b(server.port()), c(server.port());
    const QString annaId = QString::fromStdString(a.signUp("anna", "Anna")["id"].get<std::string>());
    const std::string borisId = b.signUp("boris", "Boris")["id"].get<std::string>();
    c.signUp("clara", "Clara");
    ASSERT_EQ(a.post("/api/contacts/" + borisId).status, 200);

    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    PevraApi signedIn(nullptr, base);
    auto login = signedIn.request("/api/login", QJsonObject{{"username", "anna"}, {"password", "correct-horse-1"}},
                                  QStringLiteral("POST"));
    await(std::move(login));

    QImage image(90, 160, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(data.file("p.png")));

    StoryPublisher publisher(&signedIn, annaId, data.file("p.png"), "image/png");
    std::vector<double> fractions;
    const StoryPayload payload = storyPayload(" Море ", "contacts", {}, 6, true, true, {{"text", "Привет"}});
    const QJsonObject story = await(publisher.publish(payload, [&](double f) { fractions.push_back(f); }));
    ASSERT_FALSE(story["id"].toString().isEmpty());
    EXPECT_EQ(story["caption"].toString(), "Море");
    EXPECT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    const QString id = story["id"].toString();

    // A second publish finds the story instead of creating another.
    const QJsonObject again = await(publisher.publish(payload));
    EXPECT_EQ(again["id"].toString(), id);
    EXPECT_EQ(a.get("/api/stories?owner=" + annaId.toStdString()).body["stories"].size(), 1u);

    EXPECT_EQ(b.get("/api/stories").body["stories"].size(), 1u);
    EXPECT_TRUE(c.get("/api/stories").body["stories"].empty());

    // The edit always carries 24 hours; the story keeps its six.
    const qint64 expires = a.get("/api/stories?owner=" + annaId.toStdString()).body["stories"][0]["expires_at"];
    const StoryPayload edit = storyPayload("Новое", "contacts", {}, 24, true, true, {});
    auto patch = signedIn.requestText("/api/stories/" + id, edit.json(), QStringLiteral("PATCH"));
    await(std::move(patch));
    const auto after = a.get("/api/stories?owner=" + annaId.toStdString()).body["stories"][0];
    EXPECT_EQ(after["caption"], "Новое");
    EXPECT_EQ(after["expires_at"].get<qint64>(), expires);
}

} // namespace
} // namespace pevra::test
