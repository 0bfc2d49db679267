#pragma once
// Text helpers for validation and search: trimming, UTF-16 lengths, folding.

#include <cstdint>
#include <string>
#include <string_view>

namespace pevra::server::text {

std::string trim(std::string_view s);
bool validUtf8(std::string_view s);
// Length as the client counts it (UTF-16 code units).
size_t utf16Length(std::string_view s);
// Length in code points.
size_t charLength(std::string_view s);
// True for text that others may see as a name: valid UTF-8 without control characters, line
// separators or bidirectional embeddings, overrides and isolates (they can reorder what follows).
bool isDisplaySafe(std::string_view s);
// The text without the code points that isDisplaySafe refuses, cut to `maxChars` code points;
// "" when it is not valid UTF-8.
std::string displaySafePrefix(std::string_view s, size_t maxChars);
std::string asciiLower(std::string_view s);
// Lower-cases Latin and Cyrillic letters and folds ё to е, for substring search.
std::string fold(std::string_view s);
bool isPathSafeId(std::string_view s, size_t minLen = 1, size_t maxLen = 128);
bool isLogin(std::string_view s);
bool containsHttpUrl(std::string_view s);
// Parses a decimal integer; false when it is not one.
bool parseInt(std::string_view s, std::int64_t &out);

} // namespace pevra::server::text
