#include "core/json_text.h"

#include "core/text.h"

#include <nlohmann/json.hpp>

namespace pevra::server::jsontext {

void appendString(std::string &out, std::string_view s) {
    // Most text needs no escape at all: well-formed UTF-8 without quotes, backslashes or
    // control characters is copied as it is. Anything else goes through the library, so that
    // escapes and replaced bytes come out as they always have.
    bool plain = true;
    bool ascii = true;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
        ascii = ascii && c < 0x80;
    }
    if (plain && (ascii || text::validUtf8(s))) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pevra::server::jsontext
