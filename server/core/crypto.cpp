/*
 * Provides random tokens and identifiers, text encodings, password hashes and time-based one-time
 * codes on top of OpenSSL. Random strings all draw on randomBytes, which throws rather than return
 * weak data. A password hash is stored as one text field that carries its own cost settings and
 * salt, so verification needs nothing else. One-time codes run from a base32 secret through
 * HMAC-SHA1 to six digits, and both kinds of check end in the same constant-time comparison. The
 * functions keep no state between calls apart from one cached digest handle.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace pevra::server::crypto {

namespace {
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Any character outside the alphabet, padding included, makes the whole result empty. Leftover
// bits short of a byte are dropped: "TQ" gives 19 and 16, 12 bits in all, of which the top 8 are
// 77, or "M".
std::string base64urlDecode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const char *p = std::char_traits<char>::find(kUrlAlphabet, 64, c);
        if (!p) {
            return {};
        }
        buffer = (buffer << 6) | static_cast<unsigned>(p - kUrlAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::string scryptRaw(std::string_view password, std::string_view salt, int logN, int r, int p) {
    std::string out(32, '\0');
    const std::uint64_t n = std::uint64_t{1} << logN;
    // OpenSSL refuses to run above its memory limit, 32 MiB by default, which logN 15 with r 8
    // already exceeds. The limit is therefore worked out from the parameters, with 1 MiB to spare:
    // about 33 MiB in that case.
    const std::uint64_t maxMem = 128ull * static_cast<std::uint64_t>(r) * (n + static_cast<std::uint64_t>(p) + 2) + (1u << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                       salt.size(), n, static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), maxMem,
                       reinterpret_cast<unsigned char *>(out.data()), out.size()) != 1) {
        throw std::runtime_error("scrypt failed");
    }
    return out;
}
} // namespace

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

std::string randomToken(size_t bytes) { return base64url(randomBytes(bytes)); }

std::string randomId(size_t length) {
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        for (unsigned char b : randomBytes(length)) {
            if (out.size() == length) {
                break;
            }
            // 256 is a multiple of 64, so masking keeps every character equally likely.
            out.push_back(kUrlAlphabet[b & 63]);
        }
    }
    return out;
}

std::string randomDigits(size_t length) {
    std::string out;
    while (out.size() < length) {
        for (unsigned char b : randomBytes(length * 2)) {
            // Bytes from 250 up are thrown away, because 256 isn't a multiple of 10 and keeping
            // them would favour the digits 0 to 5. Twice the needed bytes are drawn so that one
            // round is usually enough.
            if (b < 250 && out.size() < length) {
                out.push_back(static_cast<char>('0' + b % 10));
            }
        }
    }
    return out;
}

std::string randomHex(size_t chars) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Rounds up for odd lengths: 5 characters take 3 bytes, which give 6 digits, and the last is
    // cut off.
    for (unsigned char b : randomBytes((chars + 1) / 2)) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    out.resize(chars);
    return out;
}

std::string uuid4() {
    std::string b = randomBytes(16);
    // Sets the version to 4 and, in the next line, the variant bits to 10. A byte 6 of 0xAB
    // becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        const auto c = static_cast<unsigned char>(b[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

namespace {
// Packs the bytes into groups of `width` bits, most significant first, without padding.
std::string encodeBitGroups(std::string_view data, const char *alphabet, int width) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    const unsigned mask = (1u << width) - 1;
    for (unsigned char c : data) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= width) {
            bits -= width;
            out.push_back(alphabet[(buffer >> bits) & mask]);
        }
    }
    // The last bits are filled up with zeros on the right. For "M" in base64url, 010011 gives "T"
    // and the remaining 01 becomes 010000, "Q".
    if (bits > 0) {
        out.push_back(alphabet[(buffer << (width - bits)) & mask]);
    }
    return out;
}
} // namespace

std::string base64url(std::string_view data) { return encodeBitGroups(data, kUrlAlphabet, 6); }

std::string base32(std::string_view data) { return encodeBitGroups(data, kBase32Alphabet, 5); }

// Accepts lower case, spaces and padding, as people may type a secret by hand; any other stray
// character gives an empty result.
std::string base32Decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == ' ') {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        const char *p = std::char_traits<char>::find(kBase32Alphabet, 32, c);
        if (!p) {
            return {};
        }
        buffer = (buffer << 5) | static_cast<unsigned>(p - kBase32Alphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    // Fetched once: SHA256() looks the algorithm up in the provider tables on every call, under
    // a lock every request thread takes, since every request hashes its session token.
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
    // A failed fetch is cached as well, so every later call would throw too.
    if (!sha256 || !EVP_Digest(data.data(), data.size(), md.data(), nullptr, sha256, nullptr)) {
        throw std::runtime_error("sha256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string hmacSha1(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char *>(md), len);
}

// The cost settings are written into the result, so hashes made with an earlier logN still verify
// after it is raised.
std::string hashPassword(std::string_view password, int logN) {
    const int r = 8;
    const int p = 1;
    const std::string salt = randomBytes(16);
    return "scrypt$" + std::to_string(logN) + "$" + std::to_string(r) + "$" + std::to_string(p) + "$" +
           base64url(salt) + "$" + base64url(scryptRaw(password, salt, logN, r, p));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t pos = stored.find('$', start);
        parts.emplace_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) {
            break;
        }
        start = pos + 1;
    }
    // Exactly six fields: the scheme name, logN, r, p, salt and hash.
    if (parts.size() != 6 || parts[0] != "scrypt") {
        return false;
    }
    try {
        const int logN = std::stoi(parts[1]);
        const int r = std::stoi(parts[2]);
        const int p = std::stoi(parts[3]);
        // Checked before any hashing, since these numbers set the shift, the memory and the time
        // that scrypt uses.
        if (logN < 1 || logN > 22 || r < 1 || r > 32 || p < 1 || p > 16) {
            return false;
        }
        const std::string salt = base64urlDecode(parts[4]);
        const std::string expected = base64urlDecode(parts[5]);
        // A hash field that fails to decode is empty and can't match the 32 computed bytes.
        return constantTimeEqual(scryptRaw(password, salt, logN, r, p), expected);
    } catch (...) {
        return false;
    }
}

std::string totpCode(std::string_view secret, std::int64_t step) {
    const std::string key = base32Decode(secret);
    std::string counter(8, '\0');
    // The counter goes in as 8 bytes, most significant first, hence the loop from the end.
    for (int i = 7; i >= 0; --i) {
        counter[static_cast<size_t>(i)] = static_cast<char>(step & 0xFF);
        step >>= 8;
    }
    const std::string mac = hmacSha1(key, counter);
    // The low four bits of the last of 20 bytes give an offset from 0 to 15, so the four bytes
    // read end at index 18 at most. The top bit is masked to keep the number within 31 bits.
    const int offset = static_cast<unsigned char>(mac[19]) & 0x0F;
    const std::uint32_t bin = (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset]) & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 1])) << 16) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 2])) << 8) |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 3]));
    std::string code = std::to_string(bin % 1000000);
    // Restores leading zeros: a remainder of 42 becomes "000042".
    return std::string(6 - code.size(), '0') + code;
}

bool totpVerify(std::string_view secret, std::string_view code, std::int64_t nowMs) {
    if (secret.empty() || code.size() != 6) {
        return false;
    }
    // Steps last 30 seconds, and the neighbours on both sides are accepted to allow for clock
    // drift and typing time. At 95000 ms the step is 3, so codes for 2, 3 and 4 pass.
    const std::int64_t step = nowMs / 30000;
    for (std::int64_t s = step - 1; s <= step + 1; ++s) {
        if (constantTimeEqual(totpCode(secret, s), code)) {
            return true;
        }
    }
    return false;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so unequal lengths must be turned
    // away first.
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace pevra::server::crypto
