// The story body: every rejection in its order, the normalised values and the member order.

#include "core/api/api_error.h"
#include "core/controller/ordered_json.h"
#include "core/stories/story_payload.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// Returns the text of the first broken rule, or an empty string when the payload is accepted.
// Status 400 is checked here, so every refusal in the table is held to it without a column of its
// own.
QString rejection(const QString &caption, const QString &audience, const QStringList &selected, int hours,
                  const QJsonObject &editor) {
    try {
        (void)storyPayload(caption, audience, selected, hours, true, true, editor);
        return {};
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 400);
        return e.message();
    }
}

// The order of the rules is tested by breaking several at once. The first row breaks caption,
// audience, hours and overlay text and must report the caption; later rows mend the earlier rules
// one by one until the next text appears.
TEST(StoryPayload, RejectsTheFirstBrokenRule) {
    // Both texts are one character over their limits, 2048 for the caption and 120 for the
    // overlay. The rows below also hold accepted texts of exactly those lengths.
    const QString longCaption(2049, QLatin1Char('a'));
    const QString longText(121, QLatin1Char('b'));
    struct Case {
        QString caption, audience;
        QStringList selected;
        int hours;
        QJsonObject editor;
        QString expected;
    } cases[] = {
        {longCaption, "nobody", {}, 5, {{"text", longText}}, "Подпись должна быть до 2048 символов"},
        {"  " + QString(2048, 'a') + "\n ", "contacts", {}, 24, {}, ""},
        {"ok", "nobody", {}, 5, {{"text", longText}}, "Выберите аудиторию"},
        {"ok", "selected", {}, 5, {}, "Выберите хотя бы одного человека"},
        {"ok", "contacts", {}, 5, {}, "Выберите время показа истории"},
        {"ok", "contacts", {}, 0, {}, "Выберите время показа истории"},
        {"ok", "everyone", {}, 48, {{"text", QString(120, 'c') + " "}}, "Текст поверх истории должен быть до 120 символов"},
        {"ok", "everyone", {}, 6, {{"text", QString(120, 'c')}}, ""},
        {"ok", "selected", {"a"}, 12, {}, ""},
    };
    // The caption is measured after trimming and the overlay before it: 2048 letters with blanks
    // around them pass, but 120 letters and one space count as 121 and are refused. Hours 0 and 5
    // are refused, while 6, 12 and 24 pass.
    for (const Case &c : cases)
        EXPECT_EQ(rejection(c.caption, c.audience, c.selected, c.hours, c.editor), c.expected) << c.expected.toStdString();
}

TEST(StoryPayload, NormalisesAndKeepsTheMemberOrder) {
    // The input mixes what gets cleaned up with what must stay: blanks around both texts, a
    // repeated person, and a colour, position, crop and emoji that are not on offer. Such editor
    // values do not cause a rejection; they fall back to defaults.
    const StoryPayload p = storyPayload("  Привет  ", "contacts", {"a", "b", "a"}, 24, false, true,
                                        {{"text", " поверх "}, {"color", "red"}, {"position", "left"},
                                         {"crop", "fill"}, {"emoji", "🙂"}});
    const QByteArray body = p.json("m1");
    // memberOrder looks at the object under a named member, so the whole body is wrapped as member
    // x to check its top level. The raw bytes are needed because QJsonObject sorts its keys and
    // would hide the order.
    EXPECT_EQ(memberOrder(QByteArray("{\"x\":") + body + "}", "x"),
              (QStringList{"caption", "audience", "selected", "hours", "allow_replies", "allow_reactions", "editor",
                           "mediaId"}));
    EXPECT_EQ(memberOrder(body, "editor"), (QStringList{"text", "color", "position", "crop", "emoji"}));
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(o["caption"].toString(), "Привет");
    // The second "a" is dropped, and the order of first appearance stays.
    EXPECT_EQ(o["selected"].toVariant().toStringList(), (QStringList{"a", "b"}));
    EXPECT_FALSE(o["allow_replies"].toBool());
    const QJsonObject e = o["editor"].toObject();
    EXPECT_EQ(e["text"].toString(), " поверх "); // the overlay is not trimmed
    EXPECT_EQ(e["color"].toString(), "white");
    EXPECT_EQ(e["position"].toString(), "center");
    EXPECT_EQ(e["crop"].toString(), "contain");
    EXPECT_EQ(e["emoji"].toString(), "");
    // Without a media id the member is left out altogether, not sent empty; an edit sends the body
    // in this form.
    EXPECT_FALSE(QJsonDocument::fromJson(p.json()).object().contains("mediaId"));

    // The counterpart of the fallbacks above: values on offer come through unchanged.
    const QJsonObject kept = QJsonDocument::fromJson(
        storyPayload("", "selected", {"z"}, 6, true, true,
                     {{"color", "pink"}, {"position", "top"}, {"crop", "cover"}, {"emoji", storyEmoji()[4]}})
            .json()).object()["editor"].toObject();
    EXPECT_EQ(kept["color"].toString(), "pink");
    EXPECT_EQ(kept["position"].toString(), "top");
    EXPECT_EQ(kept["crop"].toString(), "cover");
    EXPECT_EQ(kept["emoji"].toString(), storyEmoji()[4]);
}

} // namespace
} // namespace pevra::test
