// A Set-Cookie value that parses formats into one that parses to the same cookie, and the
// formatted form is stable.

#include "core/api/set_cookie.h"
#include "fuzz_input.h"

using namespace pevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    const std::optional<SetCookie> cookie = SetCookie::parse(text);
    (void)parseCookieDate(text);
    if (!cookie) return 0;
    const QString formatted = cookie->format();
    const std::optional<SetCookie> again = SetCookie::parse(formatted);
    fuzz::require(again.has_value(), "a formatted cookie does not parse");
    fuzz::require(*again == *cookie, "a formatted cookie parses to another cookie");
    fuzz::require(again->format() == formatted, "formatting is not stable");
    return 0;
}
