#pragma once
// JSON text written straight into a string, for answers too large to build as a json value
// first. It writes exactly what json::dump(-1, ' ', false, replace) gives for the same value:
// keys must be passed in the order a json object keeps them (sorted).

#include <cstdint>
#include <string>
#include <string_view>

namespace pevra::server::jsontext {

void appendString(std::string &out, std::string_view s);

inline void appendInt(std::string &out, std::int64_t v) { out += std::to_string(v); }
inline void appendBool(std::string &out, bool v) { out += v ? "true" : "false"; }

// One object: call key() before each value, in sorted key order; the destructor closes it.
class Object {
public:
    explicit Object(std::string &out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    // Keys are fixed names of this program, plain ASCII: written without escaping.
    std::string &key(std::string_view k) {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return out_;
    }
    void string(std::string_view k, std::string_view v) { appendString(key(k), v); }
    void integer(std::string_view k, std::int64_t v) { appendInt(key(k), v); }
    void boolean(std::string_view k, bool v) { appendBool(key(k), v); }
    // A value that is already JSON text.
    void raw(std::string_view k, std::string_view text) { key(k) += text; }

private:
    std::string &out_;
    bool first_ = true;
};

} // namespace pevra::server::jsontext
