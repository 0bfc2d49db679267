// The server's body readers and text validators take any input without failing, and keep the
// promises their callers build on.

#include "core/http.h"
#include "core/http_server.h"
#include "core/json_text.h"
#include "core/text.h"
#include "fuzz_input.h"

#include <QList>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <string>
#include <string_view>

using namespace pevra;
using namespace pevra::server;

namespace {

// Spelled out here so that checkText measures text::trim against a list of its own. Unlike
// std::isspace it ignores the locale and takes a negative char, as bytes above 0x7F are where char
// is signed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// What the strict JSON writer takes as a string is exactly valid UTF-8.
bool strictUtf8(const std::string &s) {
    // Building the json value does not check the bytes; the strict dump does, and throws
    // type_error on invalid UTF-8. The dumped text itself is thrown away.
    try {
        (void)json(s).dump(-1, ' ', false, json::error_handler_t::strict);
        return true;
    } catch (const json::type_error &) {
        return false;
    }
}

// The shortest decimal text of what `s` means when it is an optional minus and digits.
std::string canonicalDecimal(std::string_view s) {
    // Expects text that decimalDigits accepts. "-007" gives "-7", and "-0" gives "0" because the
    // sign is dropped for zero. The loop stops at one digit, so "000" gives "0" and not an empty
    // text.
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view digits = s.substr(negative ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0')
        digits.remove_prefix(1);
    return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

// One minus is allowed and at least one digit must follow, so "", "-", "--5" and "+5" are all
// refused. The size of the number is not looked at.
bool decimalDigits(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void checkText(const std::string &s) {
    const std::string trimmed = text::trim(s);
    // For text that is all white space trimmed is empty, and find of an empty string gives 0, so
    // this passes.
    fuzz::require(s.find(trimmed) != std::string::npos, "trim made text that was not there");
    fuzz::require(trimmed.empty() || (!isSpace(trimmed.front()) && !isSpace(trimmed.back())),
                  "trim left white space at an end");

    const bool valid = text::validUtf8(s);
    fuzz::require(valid == strictUtf8(s), "validUtf8 disagrees with the JSON writer");
    if (valid) {
        // A leading byte order mark is text like any other here.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        // Lengths are compared only for valid text, because the decoder would put replacement
        // characters in place of bad bytes. A character beyond U+FFFF must count as 2 in
        // utf16Length and as 1 in charLength.
        const QString q = decoder(QByteArrayView(s.data(), qsizetype(s.size())));
        fuzz::require(text::utf16Length(s) == size_t(q.size()), "utf16Length is not the UTF-16 length");
        fuzz::require(text::charLength(s) == size_t(q.toUcs4().size()),
                      "charLength is not the code point count");
    }
    if (text::isDisplaySafe(s)) {
        fuzz::require(valid, "display-safe text is not valid UTF-8");
        // The cast matters where char is signed: the bytes of a Cyrillic letter would be negative
        // and look like control bytes.
        for (const char c : s)
            fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                          "display-safe text has a control byte");
    }

    const std::string lower = text::asciiLower(s);
    // Checked before the loop, which indexes lower by positions in s.
    fuzz::require(lower.size() == s.size(), "asciiLower changed the length");
    for (size_t i = 0; i < s.size(); ++i)
        fuzz::require(lower[i] == s[i] || (s[i] >= 'A' && s[i] <= 'Z' && lower[i] == s[i] + 32),
                      "asciiLower changed more than Latin capitals");

    // Folding must give valid UTF-8 even when s is not, and folding twice must equal folding once,
    // so folded texts can be compared directly.
    const std::string folded = text::fold(s);
    fuzz::require(text::validUtf8(folded), "fold made invalid UTF-8");
    fuzz::require(text::fold(folded) == folded, "fold is not stable");
    fuzz::require(text::fold(lower) == folded, "fold depends on Latin case");

    fuzz::require(text::containsHttpUrl(s) == text::containsHttpUrl(lower), "link search depends on case");
    if (text::isLogin(s)) fuzz::require(text::isPathSafeId(s, 3, 24), "a login is not path-safe");

    std::int64_t n = 0;
    if (text::parseInt(s, n)) {
        fuzz::require(decimalDigits(s), "parseInt took something that is not a decimal number");
        // Comparing texts catches a wrong value without a second parser: "-007" must be read as
        // -7, which prints as "-7".
        fuzz::require(std::to_string(n) == canonicalDecimal(s), "parseInt read another number");
    } else if (decimalDigits(s) && canonicalDecimal(s).size() <= 18) {
        fuzz::require(false, "parseInt refused a number in range");
    }
}

void checkUrlAndCookie(const std::string &s) {
    for (const bool plus : {false, true}) {
        // With no filter given, percentEncoded escapes every byte, so a plus sign travels as %2B
        // and must come back as a plus in both modes.
        fuzz::require(decodeUrl(fuzz::percentEncoded(s), plus) == s, "percent-encoding does not decode back");
        const std::string decoded = decodeUrl(s, plus);
        fuzz::require(decoded.size() <= s.size(), "decoding made the text longer");
        // Without a percent sign the exact result is known: the same text, with each plus turned
        // into a space when plus is set.
        if (s.find('%') == std::string::npos) {
            std::string expected = s;
            if (plus)
                for (char &c : expected)
                    if (c == '+') c = ' ';
            fuzz::require(decoded == expected, "text without escapes changed");
        }
    }

    fuzz::require(sessionTokenFromCookies(s).find(';') == std::string::npos, "a session token spans cookies");
    // A semicolon would end the cookie early, and white space at the ends need not survive, so
    // only other values must come back whole. The cookie stands between two others, so both its
    // start and its end have to be found.
    if (s.find(';') == std::string::npos && text::trim(s) == s)
        fuzz::require(
            sessionTokenFromCookies("theme=dark; " + std::string(kSessionCookie) + "=" + s + "; x=1") == s,
            "the session cookie is not found among others");

    HttpResponse res;
    res.set_header(s, s);
    // A fixed name lets the value be tested even when s cannot serve as a header name. A header
    // that is dropped altogether also passes the loop below.
    res.set_header("X-Value", s);
    for (const auto &[k, v] : res.headers)
        fuzz::require(k.find_first_of("\r\n") == std::string::npos &&
                          v.find_first_of("\r\n") == std::string::npos,
                      "a header keeps a line break");

    HttpRequest req;
    req.params.emplace("n", s);
    HttpResponse ignored;
    const Ctx ctx(req, ignored);
    std::int64_t n = 0;
    const bool number = text::parseInt(s, n);
    try {
        // The fallback is for a missing parameter only. For "abc" parseInt fails, so returning -7
        // would break the property: queryInt has to throw. A failed require aborts and does not
        // throw, so the catch below cannot hide it.
        const std::int64_t read = queryInt(ctx, "n", -7);
        fuzz::require(number && read == n && read <= kMaxJsonInt && read >= -kMaxJsonInt,
                      "queryInt took what parseInt refuses, or a number out of range");
    } catch (const HttpError &e) {
        // Numbers beyond what every client reads exactly (2^53) are refused too.
        fuzz::require((!number || n > kMaxJsonInt || n < -kMaxJsonInt) && e.status() == 400,
                      "queryInt refused a number in range, or not with 400");
    }
    fuzz::require(queryInt(ctx, "missing", -7) == -7, "queryInt ignores its fallback");
}

void checkJsonText(const std::string &s) {
    // The replace handler is needed because s may be invalid UTF-8, on which a strict dump would
    // throw.
    const auto dumped = [](const json &v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out;
    jsontext::appendString(out, s);
    fuzz::require(out == dumped(json(s)), "appendString differs from the JSON writer");

    out.clear();
    {
        // The inner scope destroys the object before out is compared, so anything written on
        // destruction is part of the text. Its keys are added in alphabetical order, the order in
        // which nlohmann::json dumps them by default.
        jsontext::Object o(out);
        o.string("a", s);
        // The cast comes before the subtraction, so short texts give negative numbers: an empty s
        // writes -3 instead of wrapping around.
        o.integer("b", std::int64_t(s.size()) - 3);
        o.boolean("c", s.empty());
        o.string("d", text::fold(s));
    }
    fuzz::require(
        out ==
            dumped(json{{"a", s}, {"b", std::int64_t(s.size()) - 3}, {"c", s.empty()}, {"d", text::fold(s)}}),
        "a written object differs from the JSON writer");
}

void checkBody(const std::string &s) {
    // With exceptions turned off, a text that does not parse comes back as a discarded value. Only
    // objects go on to the readers.
    const json body = json::parse(s, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return;
    for (const auto &[key, value] : body.items()) {
        const char *k = key.c_str();
        // The readers are given the key as a C string, which would end at the zero byte and name
        // another key.
        if (key.find('\0') != std::string::npos) continue;
        fuzz::require(bodyHas(body, k), "bodyHas misses a key");
        // The fallback shows whether the reader took the value: any type but a string must give it
        // back.
        const std::string str = bodyString(body, k, "\x01");
        fuzz::require(value.is_string() ? str == value.get<std::string>() : str == "\x01",
                      "bodyString reads a key of another type");
        const std::optional<bool> flag = bodyBool(body, k);
        if (value.is_boolean())
            fuzz::require(flag == value.get<bool>(), "bodyBool misreads a boolean");
        else if (value.is_number_integer())
            fuzz::require(flag == (value.get<std::int64_t>() != 0), "bodyBool misreads a number");
        else
            fuzz::require(!flag, "bodyBool reads a key of another type");
        std::optional<std::int64_t> n;
        try {
            n = bodyInt(body, k);
        } catch (const HttpError &e) {
            // A number the server cannot hold may be refused, as a bad request.
            std::int64_t inText = 0;
            // A string may be refused only when it holds a number outside the kMaxJsonInt range.
            // One that is no number, such as "abc", must give an empty result instead of an
            // exception.
            const bool digits = value.is_string() && text::parseInt(value.get<std::string>(), inText);
            fuzz::require((value.is_number() || (digits && (inText > kMaxJsonInt || inText < -kMaxJsonInt))) &&
                              e.status() == 400,
                          "bodyInt refused something, or not with 400");
            // After an allowed refusal n holds nothing, so the value checks below would fail
            // wrongly.
            continue;
        }
        if (value.is_number_integer()) {
            // Beyond the 64-bit range a whole number may also be taken as missing.
            const bool fits =
                !value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
            fuzz::require(n == value.get<std::int64_t>() || (!fits && !n), "bodyInt misreads a whole number");
        } else if (value.is_string()) {
            std::int64_t parsed = 0;
            const bool ok = text::parseInt(value.get<std::string>(), parsed);
            // "12" in a string must be read as 12, and a string parseInt refuses must count as
            // missing. Fractions are left out of these checks: bodyInt may read them or not.
            fuzz::require(ok ? n == parsed : !n, "bodyInt misreads a number in a string");
        } else if (!value.is_number_float())
            fuzz::require(!n, "bodyInt reads a key of another type");
    }
    fuzz::require(bodyString(body, "\x02 missing", "fallback") == "fallback",
                  "bodyString ignores its fallback");
    fuzz::require(!bodyInt(body, "\x02 missing") && !bodyBool(body, "\x02 missing"),
                  "a missing key was read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The explicit size keeps zero bytes in the text. Each check gets the whole input and none
    // depends on another having run.
    const std::string s(reinterpret_cast<const char *>(data), size);
    checkText(s);
    checkUrlAndCookie(s);
    checkJsonText(s);
    checkBody(s);
    return 0;
}
