// How much the codec allocates for what a message claims, and what it does when memory runs
// out. This program replaces the global allocator, so it has no other tests.

#include "engine/standard_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

// Live bytes from operator new, their peak, and a limit past which it fails.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
std::atomic<std::size_t> limitBytes{std::numeric_limits<std::size_t>::max()};

// Each block carries its size in front, kept at the alignment new promises.
constexpr std::size_t kHeader = alignof(std::max_align_t);

} // namespace

void *operator new(std::size_t size) {
    const std::size_t now = liveBytes.fetch_add(size) + size;
    if (now > limitBytes.load()) {
        liveBytes.fetch_sub(size);
        throw std::bad_alloc();
    }
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    auto *block = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (!block) {
        liveBytes.fetch_sub(size);
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t *>(block) = size;
    return block + kHeader;
}

void operator delete(void *p) noexcept {
    if (!p) return;
    auto *block = static_cast<unsigned char *>(p) - kHeader;
    liveBytes.fetch_sub(*reinterpret_cast<std::size_t *>(block));
    std::free(block);
}

void operator delete(void *p, std::size_t) noexcept { operator delete(p); }

namespace pevra {
namespace {

// Counts the peak of live bytes from its start and refuses allocations past a limit.
class AllocationWindow {
public:
    explicit AllocationWindow(std::size_t limit = std::numeric_limits<std::size_t>::max())
        : base_(liveBytes.load()) {
        peakBytes.store(base_);
        limitBytes.store(limit == std::numeric_limits<std::size_t>::max() ? limit : base_ + limit);
    }
    ~AllocationWindow() { limitBytes.store(std::numeric_limits<std::size_t>::max()); }
    [[nodiscard]] std::size_t peak() const { return peakBytes.load() - base_; }

private:
    std::size_t base_;
};

void putCount(QByteArray &out, quint32 n) {
    do {
        quint8 byte = n & 0x7f;
        n >>= 7;
        if (n) byte |= 0x80;
        out.append(char(byte));
    } while (n);
}

// kMaxDepth lists nested in one another, each claiming `count` items, the innermost holding
// `count` nulls: every claim fits in the bytes that follow it, yet only the innermost is kept.
QByteArray nestedClaims(quint32 count) {
    QByteArray bytes;
    for (int level = 0; level < StandardCodec::kMaxDepth; ++level) {
        bytes.append(char(0x08));
        putCount(bytes, count);
    }
    bytes.append(QByteArray(count, '\0'));
    return bytes;
}

// A list of `count` nulls: valid, and costly to hold.
QByteArray nullList(quint32 count) {
    QByteArray bytes(1, char(0x08));
    putCount(bytes, count);
    bytes.append(QByteArray(count, '\0'));
    return bytes;
}

TEST(StandardCodecMemory, ClaimedCountsReserveNoMoreThanTheMessageCanHold) {
    const QByteArray bytes = nestedClaims(1 << 20);
    // Trusting every claim would hold 64 reservations of the whole message at once.
    const std::size_t bound = 4 * std::size_t(bytes.size()) * sizeof(ChannelValue);
    AllocationWindow window(16 * bound);
    EXPECT_FALSE(StandardCodec::decode(bytes).has_value());
    EXPECT_LE(window.peak(), bound);
}

TEST(StandardCodecMemory, HonestCountsAreStillReservedWhole) {
    const QByteArray bytes = nullList(100000);
    AllocationWindow window;
    const auto value = StandardCodec::decode(bytes);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->as<ChannelList>()->size(), 100000u);
    // One reservation of the list, no growth on the way.
    EXPECT_LE(window.peak(), 100000 * sizeof(ChannelValue) + 4096);
}

TEST(StandardCodecMemory, RunningOutOfMemoryIsNotDecodable) {
    const QByteArray list = nullList(1 << 20);
    QByteArray call;
    call.append("\x06\x01m", 3);
    call.append(list);
    const QByteArray reply = QByteArray(1, '\0') + list;
    {
        AllocationWindow window(1 << 20);
        EXPECT_FALSE(StandardCodec::decode(list).has_value());
        EXPECT_FALSE(StandardCodec::decodeMethodCall(call).has_value());
        EXPECT_FALSE(StandardCodec::decodeReply(reply).has_value());
    }
    // With memory enough, the same messages decode.
    EXPECT_TRUE(StandardCodec::decode(list).has_value());
    EXPECT_TRUE(StandardCodec::decodeMethodCall(call).has_value());
    EXPECT_TRUE(StandardCodec::decodeReply(reply).has_value());
}

} // namespace
} // namespace pevra
