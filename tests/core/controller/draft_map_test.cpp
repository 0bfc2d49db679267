/*
 * Runs one DraftMap through a table of edits and checks, after each, the keys in their order and
 * how often the change callback ran. The map lives on from row to row, so the rows are a sequence:
 * moving or removing one changes what the later ones start from.
 */
#include "core/controller/draft_map.h"

#include <gtest/gtest.h>

namespace pevra {
namespace {

struct DraftStep {
    const char *name;
    std::function<void(DraftMap &)> act;
    QStringList keys;
    int changes; // callbacks run by this step
};

TEST(DraftMap, ReportsChangesAsTheComposerNeeds) {
    int changes = 0;
    DraftMap drafts([&changes] { ++changes; });
    const std::vector<DraftStep> steps = {
        {"new draft", [](DraftMap &d) { d.set("a", "hello"); }, {"a"}, 1},
        {"same text again", [](DraftMap &d) { d.set("a", "hello"); }, {"a"}, 0},
        {"second chat", [](DraftMap &d) { d.set("b", "x"); }, {"a", "b"}, 1},
        {"edit keeps the place", [](DraftMap &d) { d.set("a", "hello!"); }, {"a", "b"}, 1},
        {"empty text removes", [](DraftMap &d) { d.set("a", ""); }, {"b"}, 1},
        {"empty text on a missing chat still reports", [](DraftMap &d) { d.set("zz", ""); }, {"b"}, 1},
        {"remove missing is silent", [](DraftMap &d) { EXPECT_FALSE(d.remove("a")); }, {"b"}, 0},
        {"remove returns the text", [](DraftMap &d) { EXPECT_EQ(d.remove("b"), QString("x")); }, {}, 1},
        {"clear of an empty map is silent", [](DraftMap &d) { d.clear(); }, {}, 0},
        {"refill", [](DraftMap &d) { d.set("c", "1"); d.set("d", "2"); }, {"c", "d"}, 2},
        {"clear reports once", [](DraftMap &d) { d.clear(); }, {}, 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // The counter is not reset between steps, so each step is judged by the difference it
        // makes; the refill row expects 2 because it sets two chats.
        const int before = changes;
        step.act(drafts);
        EXPECT_EQ(drafts.keys(), step.keys);
        EXPECT_EQ(changes - before, step.changes);
    }
    // The last table row left the map empty, so this reads back a fresh entry.
    drafts.set("k", "v");
    EXPECT_EQ(drafts.value("k"), QString("v"));
    EXPECT_EQ(drafts.value("none"), std::nullopt);
}

} // namespace
} // namespace pevra
