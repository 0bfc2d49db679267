#pragma once
// The standard method codec: how values, method calls and replies cross a method channel.
//
// Byte format (all multi-byte numbers little-endian):
//
//   value     = tag payload
//     0x00  null        (no payload)
//     0x01  false       (no payload)
//     0x02  true        (no payload)
//     0x03  int32       4 bytes, two's complement
//     0x04  int64       8 bytes, two's complement
//     0x05  double      8 bytes, IEEE 754 binary64
//     0x06  string      size, then `size` bytes of UTF-8
//     0x07  bytes       size, then `size` raw bytes
//     0x08  list        count, then `count` values
//     0x09  map         count, then `count` pairs of (key value, value value), in written order
//   size, count = unsigned LEB128 (7 bits a byte, low group first, high bit = more follows),
//                 at most 5 bytes and below 2^31
//
//   method call = string value (the method name), then one value (the argument, null for none)
//
//   reply     = (empty)                                    not implemented
//             | 0x00 value                                 success with a value
//             | 0x01 string(code) (string|null)(message) value(details)   error
//
// Booleans and integers have tags of their own, so true never reads back as 1 nor 1 as true;
// int32 and int64 keep their width. Decoding is strict: an unknown tag, a short buffer, invalid
// UTF-8, a size beyond the data, bytes left over, or nesting deeper than kMaxDepth fails.

#include "engine/channel_value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace pevra {

struct MethodCall {
    QString method;
    ChannelValue arguments;
};

struct MethodError {
    QString code;
    QString message;
    ChannelValue details;
};

class MethodReply {
public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodReply success(ChannelValue value = {});
    static MethodReply error(QString code, QString message = {}, ChannelValue details = {});
    static MethodReply notImplemented();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool isSuccess() const { return kind_ == Kind::Success; }
    [[nodiscard]] const ChannelValue &value() const { return value_; }
    [[nodiscard]] const MethodError &error() const { return error_; }

private:
    Kind kind_ = Kind::NotImplemented;
    ChannelValue value_;
    MethodError error_;
};

namespace StandardCodec {

inline constexpr int kMaxDepth = 64;

[[nodiscard]] QByteArray encode(const ChannelValue &value);
[[nodiscard]] std::optional<ChannelValue> decode(const QByteArray &bytes);

[[nodiscard]] QByteArray encodeMethodCall(const MethodCall &call);
[[nodiscard]] std::optional<MethodCall> decodeMethodCall(const QByteArray &bytes);

[[nodiscard]] QByteArray encodeReply(const MethodReply &reply);
[[nodiscard]] std::optional<MethodReply> decodeReply(const QByteArray &bytes);

} // namespace StandardCodec

} // namespace pevra
