/*
 * Works on UTF-8 bytes without any shared state. Functions that need code points step through the
 * text with one strict decoder, which reports malformed input as length 0, and each caller settles
 * what that means: validation fails, utf16Length counts the byte as one unit, and fold drops it.
 * The identifier, login, URL and number checks compare plain ASCII bytes and need no decoding.
 */
#include "core/text.h"

#include <charconv>
#include <vector>

namespace pevra::server::text {

namespace {
// A fixed ASCII set, independent of the locale; Unicode spaces such as the no-break space don't
// count.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Decodes one code point; returns its byte length or 0 when malformed.
size_t decode(std::string_view s, size_t i, char32_t &cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this must come before the loop,
    // which reads up to len - 1 bytes further.
    if (i + len > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: D0 81 starts as 0x10 and becomes 0x401.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses forms longer than needed (C0 AF would give 0x2F, which fits in one byte), values
    // past 0x10FFFF, and surrogates, so each code point has just one accepted spelling.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Does not check its input: cp has to be a valid code point, as those from decode are. 0x0435
// comes out as D0 B5.
void encode(char32_t cp, std::string &out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
} // namespace

std::string trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

namespace {
// True when the text is valid UTF-8 and every code point passes `accept`.
template <typename Accept>
bool everyCodePoint(std::string_view s, Accept accept) {
    // Empty text passes, as there is no code point to refuse.
    char32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode(s, i, cp);
        if (!n || !accept(cp)) {
            return false;
        }
        i += n;
    }
    return true;
}
} // namespace

bool validUtf8(std::string_view s) {
    return everyCodePoint(s, [](char32_t) { return true; });
}

size_t utf16Length(std::string_view s) {
    size_t n = 0;
    char32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t len = decode(s, i, cp);
        if (!len) {
            // Moving on by a single byte lets decoding pick up again at the next well-formed
            // character, and guarantees that the loop ends.
            ++i;
            ++n;
            continue;
        }
        // Code points from 0x10000 up take a surrogate pair in UTF-16.
        n += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return n;
}

size_t charLength(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        // Counts the bytes that are not continuation bytes, so the two bytes D1 91 make one.
        // Nothing is validated here; the result is a true code point count only for valid UTF-8.
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

namespace {
bool displaySafe(char32_t cp) {
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool separator = cp == 0x2028 || cp == 0x2029;
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    return !control && !separator && !bidi;
}
} // namespace

bool isDisplaySafe(std::string_view s) { return everyCodePoint(s, displaySafe); }

std::string displaySafePrefix(std::string_view s, size_t maxChars) {
    // The whole text is checked first, so a bad byte even beyond the cut gives "". The loop below
    // relies on this: a length of 0 would keep it from advancing.
    if (!validUtf8(s)) {
        return {};
    }
    std::string out;
    size_t kept = 0;
    char32_t cp = 0;
    for (size_t i = 0; i < s.size() && kept < maxChars;) {
        const size_t len = decode(s, i, cp);
        // Code points left out don't use up maxChars; only kept ones count.
        if (displaySafe(cp)) {
            out.append(s.substr(i, len));
            ++kept;
        }
        i += len;
    }
    return out;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        // Bytes of multibyte characters fall outside A to Z, so UTF-8 stays intact and offsets
        // match those in the input.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t len = decode(s, i, cp);
        if (!len) {
            ++i;
            continue;
        }
        i += len;
        if (cp >= 'A' && cp <= 'Z') {
            cp += 0x20;
        } else if (cp >= 0x0410 && cp <= 0x042F) {
            cp += 0x20;
        } else if (cp >= 0x0400 && cp <= 0x040F) {
            // This block lies 0x50 below its lower-case letters, unlike the 0x20 of the main
            // alphabet: 0x0401 becomes 0x0451.
            cp += 0x50;
        }
        // Has to follow the case step, so that 0x0401, by now 0x0451, also ends as 0x0435.
        if (cp == 0x0451) {
            cp = 0x0435;
        }
        encode(cp, out);
    }
    return out;
}

bool isPathSafeId(std::string_view s, size_t minLen, size_t maxLen) {
    // Lengths are in bytes, which equal characters here since only ASCII passes. Dots and slashes
    // are refused below, so an accepted id can't form a parent path or add a path level.
    if (s.size() < minLen || s.size() > maxLen) {
        return false;
    }
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

bool isLogin(std::string_view s) {
    if (s.size() < 3 || s.size() > 24) {
        return false;
    }
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) {
        return false;
    }
    for (char c : s) {
        if (!(alpha(c) || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

bool containsHttpUrl(std::string_view s) {
    const std::string lower = asciiLower(s);
    for (const char *prefix : {"http://", "https://"}) {
        size_t pos = 0;
        const std::string_view p(prefix);
        while ((pos = lower.find(p, pos)) != std::string::npos) {
            const size_t after = pos + p.size();
            if (after < lower.size() && !isSpace(static_cast<unsigned char>(lower[after]))) {
                return true;
            }
            pos = after;
        }
    }
    return false;
}

bool parseInt(std::string_view s, std::int64_t &out) {
    if (s.empty()) {
        return false;
    }
    const auto *end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    // Requiring p == end refuses trailing characters. For "12a" the result is false, yet out
    // already holds 12, so callers should use out only after true. A leading space or plus sign
    // fails as well, while a minus is accepted.
    return ec == std::errc() && p == end;
}

} // namespace pevra::server::text
