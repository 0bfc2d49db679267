/*
 * Checks that the reconnect delay doubles from 1 second per failure up to 30, so five failures
 * give 30, not 32, and negative counts give 1.
 */
#include "core/controller/reconnect_delay.h"

#include <gtest/gtest.h>

namespace pevra {
namespace {

TEST(ReconnectDelay, DoublesFromOneSecondUpToThirty) {
    const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (int attempts = 0; attempts < 8; ++attempts) {
        EXPECT_EQ(reconnectDelay(attempts), expected[attempts]) << "after " << attempts << " failures";
    }
    EXPECT_EQ(reconnectDelay(1000), 30);
    EXPECT_EQ(reconnectDelay(-1), 1);
}

} // namespace
} // namespace pevra
