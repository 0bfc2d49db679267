#pragma once

namespace pevra {

// Seconds before the next event-stream connection after `attempts` failures in a row:
// 1, 2, 4, 8, 16, then 30.
[[nodiscard]] constexpr int reconnectDelay(int attempts) {
    int exponent = attempts < 0 ? 0 : (attempts > 5 ? 5 : attempts);
    int seconds = 1 << exponent;
    return seconds < 30 ? seconds : 30;
}

} // namespace pevra
