#pragma once
// Randomness, hashing and one-time codes, all through OpenSSL.

#include <cstdint>
#include <string>
#include <string_view>

namespace pevra::server::crypto {

std::string randomBytes(size_t n);
// n random bytes as base64url without padding.
std::string randomToken(size_t bytes);
// A random string of `length` characters from [A-Za-z0-9_-].
std::string randomId(size_t length);
std::string randomDigits(size_t length);
std::string randomHex(size_t chars);
// A version-4 UUID in lowercase.
std::string uuid4();

std::string base64url(std::string_view data);
std::string base32(std::string_view data);
// Empty on malformed input.
std::string base32Decode(std::string_view text);

std::string sha256Hex(std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);

// Slow password hash: "scrypt$<logN>$<r>$<p>$<salt b64url>$<hash b64url>".
std::string hashPassword(std::string_view password, int logN);
bool verifyPassword(std::string_view password, std::string_view stored);

// RFC 6238 code (SHA-1, 6 digits, 30 s) for the given step.
std::string totpCode(std::string_view secret, std::int64_t step);
// Accepts the code of the current step and one step either side.
bool totpVerify(std::string_view secret, std::string_view code, std::int64_t nowMs);

bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace pevra::server::crypto
