#pragma once
// A sequence stored in chunks, and the chunks in groups, that copies of it share. Copying is
// one reference; the first change after it copies the handles of the groups, of one group's
// chunks and the items of the chunks it touches, so a long list can be copied and changed a
// little many times without ever being copied whole. Chunks are implicitly shared Qt lists,
// so inserting moves relocatable items with memmove.

#include <QList>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace pevra::detail {

template <typename T, std::size_t MaxChunk, std::size_t MaxGroup = 64> class ChunkedList {
    static_assert(MaxChunk >= 8 && MaxGroup >= 4);

public:
    using Chunk = QList<T>;
    // ends[i]: how many items parts 0..i hold. Shared like the chunks, so copying a group
    // allocates nothing.
    using Ends = QList<std::size_t>;

    // A place in the list; {groupCount, 0, 0} is the end.
    struct Pos {
        std::size_t group = 0;
        std::size_t chunk = 0;
        std::size_t offset = 0;
        friend bool operator==(const Pos &, const Pos &) = default;
    };

    [[nodiscard]] std::size_t size() const { return ends_.isEmpty() ? 0 : ends_.constLast(); }
    [[nodiscard]] bool empty() const { return groups_.isEmpty(); }
    [[nodiscard]] Pos begin() const { return {}; }
    [[nodiscard]] Pos end() const { return {groupCount(), 0, 0}; }
    [[nodiscard]] const T &at(Pos p) const { return chunkAt(p)[q(p.offset)]; }
    [[nodiscard]] const T &front() const { return groups_.front().chunks.front().front(); }
    [[nodiscard]] const T &back() const { return groups_.back().chunks.back().back(); }

    [[nodiscard]] Pos next(Pos p) const {
        if (++p.offset < count(chunkAt(p))) {
            return p;
        }
        p.offset = 0;
        if (++p.chunk < count(group(p.group).chunks)) {
            return p;
        }
        p.chunk = 0;
        ++p.group;
        return p;
    }

    // p is not the first place.
    [[nodiscard]] Pos previous(Pos p) const {
        if (p.offset > 0) {
            --p.offset;
            return p;
        }
        if (p.chunk == 0) {
            --p.group;
            p.chunk = count(group(p.group).chunks);
        }
        --p.chunk;
        p.offset = count(chunkAt(p)) - 1;
        return p;
    }

    // index < size().
    [[nodiscard]] Pos locate(std::size_t index) const {
        const std::size_t g = upper(ends_, index);
        const Group &grp = group(g);
        index -= start(ends_, g);
        const std::size_t c = upper(grp.ends, index);
        return {g, c, index - start(grp.ends, c)};
    }

    // The first place whose item is not before key, where before(item, key) orders them.
    template <typename Key, typename Before>
    [[nodiscard]] Pos lowerBound(const Key &key, Before before) const {
        return bound([&](const T &item) { return before(item, key); });
    }

    // The first place whose item is after key, where after(key, item) orders them.
    template <typename Key, typename After> [[nodiscard]] Pos upperBound(const Key &key, After after) const {
        return bound([&](const T &item) { return !after(key, item); });
    }

    void insert(Pos p, T value) {
        if (groups_.isEmpty()) {
            Group first;
            first.chunks.append(Chunk());
            first.ends.push_back(0);
            groups_.append(std::move(first));
            ends_.push_back(0);
            p = {};
        } else if (p == end()) {
            const Group &last = group(groupCount() - 1);
            p = {groupCount() - 1, count(last.chunks) - 1, count(last.chunks.back())};
        }
        Group &grp = groups_[q(p.group)];
        Chunk &c = grp.chunks[q(p.chunk)];
        c.insert(q(p.offset), std::move(value));
        adjust(grp.ends, p.chunk, 1);
        adjust(ends_, p.group, 1);
        if (count(c) > MaxChunk) {
            splitChunk(grp, p.chunk);
            if (count(grp.chunks) > MaxGroup) {
                splitGroup(p.group);
            }
        }
    }

    void erase(Pos p) {
        Group &grp = groups_[q(p.group)];
        Chunk &c = grp.chunks[q(p.chunk)];
        c.removeAt(q(p.offset));
        adjust(grp.ends, p.chunk, -1);
        adjust(ends_, p.group, -1);
        if (!c.isEmpty()) {
            if (count(c) < MaxChunk / 8) {
                joinSmall(grp, p.chunk);
            }
            return;
        }
        grp.chunks.removeAt(q(p.chunk));
        grp.ends.removeAt(q(p.chunk));
        if (grp.chunks.isEmpty()) {
            groups_.removeAt(q(p.group));
            ends_.removeAt(q(p.group));
        }
    }

    void replace(Pos p, T value) { groups_[q(p.group)].chunks[q(p.chunk)][q(p.offset)] = std::move(value); }

    // Items already in order.
    void assign(std::vector<T> items) {
        std::vector<Chunk> chunks;
        const std::size_t fill = MaxChunk * 3 / 4;
        for (std::size_t first = 0; first < items.size(); first += fill) {
            const std::size_t last = std::min(items.size(), first + fill);
            Chunk c;
            c.reserve(q(last - first));
            std::move(items.begin() + static_cast<std::ptrdiff_t>(first),
                      items.begin() + static_cast<std::ptrdiff_t>(last), std::back_inserter(c));
            chunks.push_back(std::move(c));
        }
        regroup(std::move(chunks));
    }

    // Keeps the items for which keep() holds and appends the others to removed. Chunks left
    // whole stay shared.
    template <typename Keep> void retain(Keep keep, std::vector<T> &removed) {
        std::vector<Chunk> chunks;
        for (const Group &grp : std::as_const(groups_)) {
            for (const Chunk &c : grp.chunks) {
                const auto firstGone = std::find_if_not(c.cbegin(), c.cend(), keep);
                if (firstGone == c.cend()) {
                    chunks.push_back(c);
                    continue;
                }
                Chunk kept;
                kept.reserve(c.size());
                for (auto it = c.cbegin(); it != c.cend(); ++it) {
                    if (it >= firstGone && (it == firstGone || !keep(*it))) {
                        removed.push_back(*it);
                    } else {
                        kept.append(*it);
                    }
                }
                if (!kept.isEmpty()) {
                    chunks.push_back(std::move(kept));
                }
            }
        }
        regroup(std::move(chunks));
    }

private:
    struct Group {
        QList<Chunk> chunks;
        Ends ends;
    };

    static qsizetype q(std::size_t n) { return static_cast<qsizetype>(n); }
    template <typename List> static std::size_t count(const List &list) {
        return static_cast<std::size_t>(list.size());
    }
    static std::size_t start(const Ends &ends, std::size_t i) { return i == 0 ? 0 : ends[q(i) - 1]; }
    static std::size_t upper(const Ends &ends, std::size_t index) {
        return static_cast<std::size_t>(std::upper_bound(ends.cbegin(), ends.cend(), index) - ends.cbegin());
    }
    static void adjust(Ends &ends, std::size_t from, int by) {
        for (auto it = ends.begin() + q(from); it != ends.end(); ++it) {
            *it += static_cast<std::size_t>(by);
        }
    }
    static void recount(Group &grp) {
        grp.ends.clear();
        grp.ends.reserve(grp.chunks.size());
        std::size_t total = 0;
        for (const Chunk &c : std::as_const(grp.chunks)) {
            total += count(c);
            grp.ends.append(total);
        }
    }

    [[nodiscard]] std::size_t groupCount() const { return count(groups_); }
    [[nodiscard]] const Group &group(std::size_t g) const { return groups_[q(g)]; }
    [[nodiscard]] const Chunk &chunkAt(Pos p) const { return group(p.group).chunks[q(p.chunk)]; }

    // The first place whose item is not in the leading run where inRun() holds.
    template <typename InRun> [[nodiscard]] Pos bound(InRun inRun) const {
        const auto g = std::partition_point(groups_.cbegin(), groups_.cend(), [&](const Group &grp) {
            return inRun(grp.chunks.back().back());
        });
        if (g == groups_.cend()) {
            return end();
        }
        const auto c = std::partition_point(g->chunks.cbegin(), g->chunks.cend(),
                                            [&](const Chunk &chunk) { return inRun(chunk.back()); });
        return {static_cast<std::size_t>(g - groups_.cbegin()),
                static_cast<std::size_t>(c - g->chunks.cbegin()),
                static_cast<std::size_t>(std::partition_point(c->cbegin(), c->cend(), inRun) - c->cbegin())};
    }

    static void splitChunk(Group &grp, std::size_t at) {
        Chunk &c = grp.chunks[q(at)];
        const std::size_t half = count(c) / 2;
        Chunk tail;
        tail.reserve(q(MaxChunk / 2 + MaxChunk / 4));
        std::move(c.begin() + q(half), c.end(), std::back_inserter(tail));
        c.resize(q(half));
        grp.chunks.insert(q(at) + 1, std::move(tail));
        grp.ends.insert(q(at), start(grp.ends, at) + half);
    }

    void splitGroup(std::size_t at) {
        Group &grp = groups_[q(at)];
        const std::size_t half = count(grp.chunks) / 2;
        Group tail;
        tail.chunks = grp.chunks.mid(q(half));
        grp.chunks.resize(q(half));
        recount(grp);
        recount(tail);
        const std::size_t before = start(ends_, at) + grp.ends.constLast();
        groups_.insert(q(at) + 1, std::move(tail));
        ends_.insert(q(at), before);
    }

    // A nearly empty chunk joins a neighbour in its group when both fit in one, so chunks
    // stay few.
    static void joinSmall(Group &grp, std::size_t small) {
        const auto sizeOf = [&grp](std::size_t i) { return count(std::as_const(grp.chunks)[q(i)]); };
        std::size_t left = small;
        if (small + 1 < count(grp.chunks) && sizeOf(small + 1) + sizeOf(small) <= MaxChunk) {
            left = small;
        } else if (small > 0 && sizeOf(small - 1) + sizeOf(small) <= MaxChunk) {
            left = small - 1;
        } else {
            return;
        }
        const Chunk from = std::as_const(grp.chunks)[q(left) + 1];
        grp.chunks[q(left)].append(from);
        grp.chunks.removeAt(q(left) + 1);
        grp.ends.removeAt(q(left));
    }

    void regroup(std::vector<Chunk> chunks) {
        groups_.clear();
        ends_.clear();
        const std::size_t fill = MaxGroup * 3 / 4;
        std::size_t total = 0;
        for (std::size_t first = 0; first < chunks.size(); first += fill) {
            Group grp;
            const std::size_t last = std::min(chunks.size(), first + fill);
            for (std::size_t i = first; i < last; ++i) {
                grp.chunks.append(std::move(chunks[i]));
            }
            recount(grp);
            total += grp.ends.constLast();
            groups_.append(std::move(grp));
            ends_.push_back(total);
        }
    }

    QList<Group> groups_;
    // How many items groups 0..i hold.
    Ends ends_;
};

} // namespace pevra::detail
