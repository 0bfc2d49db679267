// The viewer's clock, stepping and gestures, and the activity paging marks.

#include "ui/stories/story_rules.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

QJsonObject storySeen(bool seen) { return {{"seen", seen}}; }

TEST(StoryRules, StartsAtTheFirstUnseenExceptInTheArchive) {
    const QList<QJsonObject> twoSeen{storySeen(true), storySeen(true), storySeen(false)};
    const QList<QJsonObject> allSeen{storySeen(true), storySeen(true)};
    // Two seen stories come before the unseen one, so the result is 2. With nothing unseen the
    // start falls back to 0, and true as the second argument ignores the seen marks. An empty list
    // gives 0 too, so a 0 does not prove that a story exists.
    EXPECT_EQ(story::startIndex(twoSeen, false), 2);
    EXPECT_EQ(story::startIndex(allSeen, false), 0);
    EXPECT_EQ(story::startIndex(twoSeen, true), 0);
    EXPECT_EQ(story::startIndex({}, false), 0);
}

TEST(StoryRules, ProgressTicksAreCappedAndAnImageLastsSevenSeconds) {
    struct Case {
        double progress;
        qint64 elapsed;
        double expected;
    } cases[] = {
        {0, 50, 50.0 / 7000},
        {0, 150, 150.0 / 7000},
        {0, 5000, 150.0 / 7000}, // a stalled timer
        {0, -20, 0},
        {0.999, 150, 1.0},
    };
    // The elapsed time counts only within 0 to 150 ms, then is divided by 7000 and added: 5000
    // counts as 150 and -20 as 0. The sum stops at 1, where 0.999 + 150/7000 would be about 1.02.
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(story::tick(c.progress, c.elapsed), c.expected) << c.elapsed;

    double p = 0;
    int ticks = 0;
    while (p < 1) {
        p = story::tick(p, 50);
        ++ticks;
    }
    // 50/7000 has no exact binary form, so the summed rounding may reach 1 a tick early or late.
    EXPECT_NEAR(ticks, 140, 1); // 7 s of 50 ms ticks
}

TEST(StoryRules, PlayingNeedsEveryCauseClear) {
    story::Playback base;
    base.ready = true;
    EXPECT_TRUE(base.playing());
    // Each pass spoils one condition of a copy that would play, so the printed number names the
    // culprit. A new condition in Playback needs its own case here and a higher bound.
    for (int cause = 0; cause < 5; ++cause) {
        story::Playback p = base;
        switch (cause) {
        case 0: p.ready = false; break;
        case 1: p.paused = true; break;
        case 2: p.foreground = false; break;
        case 3: p.replyFocused = true; break;
        case 4: p.busy = true; break;
        }
        EXPECT_FALSE(p.playing()) << cause;
    }
}

TEST(StoryRules, SwipesAndSteps) {
    // The limit is strict: exactly 150 either way is no step, 151 is. A negative distance goes
    // forward, a positive one back.
    EXPECT_EQ(story::swipeStep(-151), 1);
    EXPECT_EQ(story::swipeStep(-150), 0);
    EXPECT_EQ(story::swipeStep(150), 0);
    EXPECT_EQ(story::swipeStep(151), -1);
    EXPECT_EQ(story::swipeStep(0), 0);

    struct Case {
        int index, delta, count;
        bool close, moved;
        int expected;
    } cases[] = {
        {0, -1, 3, false, false, 0}, // the first story stays and restarts
        {2, 1, 3, true, false, 2},   // past the last one the viewer closes
        {1, 1, 3, false, true, 2},
        {1, -1, 3, false, true, 0},
        {0, 1, 1, true, false, 0},
    };
    for (const Case &c : cases) {
        const story::Step s = story::step(c.index, c.delta, c.count);
        EXPECT_EQ(s.close, c.close);
        EXPECT_EQ(s.moved, c.moved);
        EXPECT_EQ(s.index, c.expected);
    }
}

TEST(StoryRules, ReactionsAndRepliesIdentity) {
    // Choosing the reaction already set clears it; another one replaces it.
    EXPECT_EQ(story::reactionFor("🔥", "🔥"), "");
    EXPECT_EQ(story::reactionFor("🔥", "👍"), "👍");
    EXPECT_EQ(story::reactionFor("", "👍"), "👍");

    ReplyIdentity reply;
    const QString first = reply.idFor("Привет");
    EXPECT_EQ(first.size(), 16);
    EXPECT_EQ(reply.idFor("Привет"), first); // a retry of the same text
    const QString changed = reply.idFor("Привет!");
    EXPECT_NE(changed, first);
    // Until forget() the id depends on the text last asked for; after it even the same text gets a
    // new one.
    reply.forget();
    EXPECT_NE(reply.idFor("Привет!"), changed);
}

TEST(StoryRules, ActivityPagingMarks) {
    QList<QJsonObject> rows;
    for (int i = 0; i < 50; ++i) rows.append({{"id", 470 - i}});
    // The loop ends at 421. Setting the last id to 420 breaks the even run, so the expected mark
    // can come only from the last row, not from counting down.
    rows.last() = {{"id", 420}};
    struct Case {
        bool reactions;
        QList<QJsonObject> rows;
        bool appending;
        QString expected;
    } cases[] = {
        {true, {}, false, "/api/stories/s%2F1/activity?before=9007199254740991"},
        {true, rows, false, "/api/stories/s%2F1/activity?before=9007199254740991"},
        {true, rows, true, "/api/stories/s%2F1/activity?before=420"},
        {true, {}, true, "/api/stories/s%2F1/activity?before=9007199254740991"},
        {false, {}, false, "/api/stories/s%2F1/viewers?offset=0"},
        {false, rows, true, "/api/stories/s%2F1/viewers?offset=50"},
    };
    // Reactions page by the id of the last row, viewers by the number of rows held. Without
    // appending, or with no rows, both start over. The slash in the id must become %2F, or it
    // would split the path.
    for (const Case &c : cases) EXPECT_EQ(story::activityPath("s/1", c.reactions, c.rows, c.appending), c.expected);
}

} // namespace
} // namespace pevra::test
