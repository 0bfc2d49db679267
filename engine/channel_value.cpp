/*
 * Reads a value without converting its type: integers of either width widen to 64 bits, and a map
 * is searched from the front, so the first of duplicate keys wins.
 */
#include "engine/channel_value.h"

namespace pevra {

std::optional<std::int64_t> ChannelValue::toInteger() const {
    if (const auto *i = as<std::int32_t>()) return *i;
    if (const auto *i = as<std::int64_t>()) return *i;
    return std::nullopt;
}

const ChannelValue *ChannelValue::find(const QString &key) const {
    const auto *map = as<ChannelMap>();
    if (!map) return nullptr;
    for (const auto &[k, v] : *map) {
        if (const auto *text = k.as<QString>(); text && *text == key) return &v;
    }
    return nullptr;
}

} // namespace pevra
