#pragma once
// The values that cross a method channel: copied, never shared between host and app.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pevra {

class ChannelValue;
using ChannelList = std::vector<ChannelValue>;
// A map keeps the order in which its entries were written.
using ChannelMap = std::vector<std::pair<ChannelValue, ChannelValue>>;

using ChannelVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, QString,
                                    QByteArray, ChannelList, ChannelMap>;

class ChannelValue : public ChannelVariant {
public:
    using ChannelVariant::ChannelVariant;
    ChannelValue() = default;
    // A C string is text, never a boolean.
    ChannelValue(const char *text) : ChannelVariant(QString::fromUtf8(text)) {}

    [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
    template <typename T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(*this); }
    template <typename T>
    [[nodiscard]] const T *as() const { return std::get_if<T>(this); }

    // Either integer width; a boolean is not an integer.
    [[nodiscard]] std::optional<std::int64_t> toInteger() const;
    // Looks a text key up in a map value.
    [[nodiscard]] const ChannelValue *find(const QString &key) const;
};

} // namespace pevra
