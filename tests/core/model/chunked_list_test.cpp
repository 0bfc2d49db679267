/*
 * Runs ChunkedList beside a plain std::vector, applying the same change to both and comparing them
 * after each step. The vector is the reference: it is simple enough to be right by inspection,
 * while the list has to keep chunks, groups and counts in agreement. Copies of the list are set
 * aside along the way and compared at the end, which shows whether later changes leak into storage
 * they share. A second test covers bulk filling through assign.
 */
#include "core/model/chunked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace pevra::detail {
namespace {

// Tiny chunks and groups, so that a few hundred items split and join both levels often.
using Small = ChunkedList<int, 8, 4>;

// Walks with next() alone, so a broken link between chunks shows here even if lookup by index
// still works.
std::vector<int> contents(const Small &list) {
    std::vector<int> out;
    for (auto p = list.begin(); p != list.end(); p = list.next(p)) {
        out.push_back(list.at(p));
    }
    return out;
}

// The fatal checks in here return from this helper only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void expectSame(const Small &list, const std::vector<int> &plain) {
    ASSERT_EQ(list.size(), plain.size());
    ASSERT_EQ(contents(list), plain);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(list.at(list.locate(i)), plain[i]) << "at " << i;
    }
    // Walking back from the end meets every item too.
    std::vector<int> backwards;
    // end() holds no item, so the step back comes before the read. On an empty list the loop does
    // not run.
    for (auto p = list.end(); p != list.begin();) {
        p = list.previous(p);
        backwards.insert(backwards.begin(), list.at(p));
    }
    ASSERT_EQ(backwards, plain);
    if (!plain.empty()) {
        EXPECT_EQ(list.front(), plain.front());
        EXPECT_EQ(list.back(), plain.back());
    }
}

TEST(ChunkedList, SortedInsertsErasesAndRetainsAgreeWithAPlainVectorAndLeaveCopiesAlone) {
    std::mt19937 random(7);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const auto less = [](int a, int b) { return a < b; };
    Small list;
    std::vector<int> plain;
    std::vector<std::pair<Small, std::vector<int>>> copies;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // Of ten draws six insert, three erase, and the last one retains in a quarter of cases and
        // replaces in the others. An empty vector forces an insert, because pick(0) would ask for
        // a range from 0 to −1.
        const int op = pick(10);
        if (op < 6 || plain.empty()) {
            const int value = pick(500);
            list.insert(list.upperBound(value, less), value);
            plain.insert(std::upper_bound(plain.begin(), plain.end(), value), value);
        } else if (op < 9) {
            // The value comes from the vector, so lowerBound has to find it. Among duplicates both
            // sides erase the first.
            const int value = plain[static_cast<std::size_t>(pick(static_cast<int>(plain.size())))];
            const auto p = list.lowerBound(value, less);
            ASSERT_NE(p, list.end());
            ASSERT_EQ(list.at(p), value);
            list.erase(p);
            plain.erase(std::lower_bound(plain.begin(), plain.end(), value));
        } else if (pick(4) == 0) {
            std::vector<int> removed;
            // Divisors run from 2 to 6. Zero is a multiple of each, so a retain also drops the
            // zeros.
            const int divisor = 2 + pick(5);
            list.retain([divisor](int v) { return v % divisor != 0; }, removed);
            std::vector<int> expectedRemoved;
            std::erase_if(plain, [&](int v) {
                if (v % divisor == 0) {
                    expectedRemoved.push_back(v);
                    return true;
                }
                return false;
            });
            // Removed items must come out in list order, not just as the same set.
            EXPECT_EQ(removed, expectedRemoved);
        } else {
            const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(plain.size())));
            list.replace(list.locate(i), plain[i]); // same value: order kept, chunk detached
        }
        ASSERT_NO_FATAL_FAILURE(expectSame(list, plain));
        if (step % 250 == 0) {
            copies.emplace_back(list, plain);
        }
    }
    for (const auto &[copy, saved] : copies) {
        ASSERT_NO_FATAL_FAILURE(expectSame(copy, saved));
    }
    // Emptied entirely, then used again.
    while (!plain.empty()) {
        // The list loses a random item while the vector loses its last, so from here on only the
        // sizes correspond.
        list.erase(list.locate(static_cast<std::size_t>(pick(static_cast<int>(plain.size())))));
        plain.pop_back();
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    list.insert(list.end(), 3);
    expectSame(list, {3});
}

TEST(ChunkedList, AssignKeepsEveryItemInOrderAtAnySize) {
    for (const int n : {0, 1, 6, 7, 100, 1000}) {
        SCOPED_TRACE(n);
        std::vector<int> plain(static_cast<std::size_t>(n));
        std::iota(plain.begin(), plain.end(), 0);
        Small list;
        list.assign(plain);
        ASSERT_NO_FATAL_FAILURE(expectSame(list, plain));
        // Each item equals its own index, so the bound for n / 2 is position n / 2: for 7 items,
        // value 3 at index 3.
        EXPECT_EQ(list.lowerBound(n / 2, [](int a, int b) { return a < b; }),
                  n == 0 ? list.end() : list.locate(static_cast<std::size_t>(n / 2)));
    }
}

} // namespace
} // namespace pevra::detail
