/*
 * Turns channel values, method calls and replies into tagged bytes and back. Encoding walks a
 * value recursively through putValue(); decoding mirrors it with a Reader that moves one position
 * forward, and a failed read travels up as nullopt. A message has to be used up exactly, so bytes
 * left over make it undecodable. The empty message is a reply of its own: not implemented.
 */
#include "engine/standard_codec.h"

#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace pevra {

// kind_ decides which part of a reply counts: value_ for a success, error_ for an error, neither
// for not implemented, which is the default state.
MethodReply MethodReply::success(ChannelValue value) {
    MethodReply r;
    r.kind_ = Kind::Success;
    r.value_ = std::move(value);
    return r;
}

MethodReply MethodReply::error(QString code, QString message, ChannelValue details) {
    MethodReply r;
    r.kind_ = Kind::Error;
    r.error_ = {std::move(code), std::move(message), std::move(details)};
    return r;
}

MethodReply MethodReply::notImplemented() { return {}; }

namespace {

// The first byte of each encoded value. putValue() writes these numbers and Reader::value()
// switches on them, so a new type needs a tag and a branch in both. The two integer widths have
// separate tags, so the width survives a round trip.
enum Tag : quint8 {
    kNull = 0x00,
    kFalse = 0x01,
    kTrue = 0x02,
    kInt32 = 0x03,
    kInt64 = 0x04,
    kDouble = 0x05,
    kString = 0x06,
    kBytes = 0x07,
    kList = 0x08,
    kMap = 0x09,
};

template <typename T>
void putLittle(QByteArray &out, T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    // The build targets little-endian machines only; keep the byte order explicit anyway.
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    out.append(reinterpret_cast<const char *>(raw), sizeof(T));
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes AC
// 02: the low seven bits are 2C, marked with 80, and the remaining 2 ends it. The loop tests at
// the end so that 0 still writes one byte.
void putSize(QByteArray &out, qsizetype size) {
    auto v = static_cast<quint64>(size);
    do {
        quint8 byte = v & 0x7f;
        v >>= 7;
        if (v) byte |= 0x80;
        out.append(static_cast<char>(byte));
    } while (v);
}

// Appends the tag and then the content; containers call back in here for each element. A list of
// true and "hi" becomes 08 02 02 06 02 68 69: list, two items, true, string, two bytes, then the
// text.
void putValue(QByteArray &out, const ChannelValue &value) {
    std::visit(
        [&out](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.append(char(kNull));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(char(v ? kTrue : kFalse));
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.append(char(kInt32));
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.append(char(kInt64));
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                out.append(char(kDouble));
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                // The size written is that of the UTF-8 bytes, not of the QString: "é" is one
                // character there but two bytes here.
                const QByteArray utf8 = v.toUtf8();
                out.append(char(kString));
                putSize(out, utf8.size());
                out.append(utf8);
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                out.append(char(kBytes));
                putSize(out, v.size());
                out.append(v);
            } else if constexpr (std::is_same_v<T, ChannelList>) {
                out.append(char(kList));
                putSize(out, qsizetype(v.size()));
                for (const auto &item : v) putValue(out, item);
            } else if constexpr (std::is_same_v<T, ChannelMap>) {
                out.append(char(kMap));
                // The size counts pairs, although two values follow for each.
                putSize(out, qsizetype(v.size()));
                for (const auto &[key, item] : v) {
                    putValue(out, key);
                    putValue(out, item);
                }
            }
        },
        static_cast<const ChannelVariant &>(value));
}

// Reads forward through bytes it does not own, so the array must outlive the reader. pos_ stays
// between 0 and the size, because each read checks what is left before it moves. After a failed
// read the position may lie in the middle of a value, so the whole decode is given up.
class Reader {
public:
    explicit Reader(const QByteArray &bytes) : data_(bytes) {}

    [[nodiscard]] bool atEnd() const { return pos_ == data_.size(); }

    std::optional<quint8> byte() {
        if (pos_ >= data_.size()) return std::nullopt;
        return static_cast<quint8>(data_[pos_++]);
    }

    template <typename T>
    std::optional<T> little() {
        if (data_.size() - pos_ < qsizetype(sizeof(T))) return std::nullopt;
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, data_.constData() + pos_, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
        pos_ += sizeof(T);
        T v;
        std::memcpy(&v, raw, sizeof(T));
        return v;
    }

    // Reverses putSize(): AC 02 gives 2C plus 2 shifted by 7, which is 44 + 256 = 300. Five bytes
    // carry 35 bits, enough for the 31-bit limit; a fifth byte that still announces another is
    // refused.
    std::optional<qsizetype> size() {
        quint64 v = 0;
        for (int i = 0; i < 5; ++i) {
            auto b = byte();
            if (!b) return std::nullopt;
            v |= quint64(*b & 0x7f) << (7 * i);
            if (!(*b & 0x80)) {
                if (v > quint64(std::numeric_limits<qint32>::max())) return std::nullopt;
                // Every element takes at least one byte, so no honest size exceeds what is left.
                if (qsizetype(v) > data_.size() - pos_) return std::nullopt;
                return qsizetype(v);
            }
        }
        return std::nullopt;
    }

    std::optional<QByteArray> raw(qsizetype n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        QByteArray out = data_.mid(pos_, n);
        pos_ += n;
        return out;
    }

    std::optional<ChannelValue> value(int depth = 0) {
        // The outermost value has depth 0 and each container adds one. The limit keeps a deeply
        // nested message from using up the stack through recursion.
        if (depth > StandardCodec::kMaxDepth) return std::nullopt;
        auto tag = byte();
        if (!tag) return std::nullopt;
        switch (*tag) {
        case kNull: return ChannelValue();
        case kFalse: return ChannelValue(false);
        case kTrue: return ChannelValue(true);
        case kInt32: {
            auto v = little<std::int32_t>();
            if (!v) return std::nullopt;
            return ChannelValue(*v);
        }
        case kInt64: {
            auto v = little<std::int64_t>();
            if (!v) return std::nullopt;
            return ChannelValue(*v);
        }
        case kDouble: {
            auto v = little<double>();
            if (!v) return std::nullopt;
            return ChannelValue(*v);
        }
        case kString: {
            auto n = size();
            if (!n) return std::nullopt;
            auto bytes = raw(*n);
            if (!bytes) return std::nullopt;
            // Stateless makes a character cut off at the end count as an error, not as a start to
            // be continued by a later call.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The decoding takes place as the result is turned into a QString, so hasError() has
            // to be asked after this line.
            QString text = decoder.decode(*bytes);
            if (decoder.hasError()) return std::nullopt;
            return ChannelValue(std::move(text));
        }
        case kBytes: {
            auto n = size();
            if (!n) return std::nullopt;
            auto bytes = raw(*n);
            if (!bytes) return std::nullopt;
            return ChannelValue(std::move(*bytes));
        }
        case kList: {
            auto n = size();
            if (!n) return std::nullopt;
            ChannelList list;
            list.reserve(reservable(*n));
            for (qsizetype i = 0; i < *n; ++i) {
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                list.push_back(std::move(*item));
            }
            return ChannelValue(std::move(list));
        }
        case kMap: {
            auto n = size();
            if (!n) return std::nullopt;
            ChannelMap map;
            // A pair takes at least two bytes, so it draws on the budget as two elements. In a
            // 12-byte message a map claiming 10 pairs asks for 20, is granted 12 and reserves room
            // for 6.
            map.reserve(reservable(*n * 2) / 2);
            for (qsizetype i = 0; i < *n; ++i) {
                auto key = value(depth + 1);
                if (!key) return std::nullopt;
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                map.emplace_back(std::move(*key), std::move(*item));
            }
            return ChannelValue(std::move(map));
        }
        default: return std::nullopt;
        }
    }

private:
    // Nested containers each claim a count within the same remaining bytes, so a count alone
    // would let a small message reserve far more than it holds. All reservations of one
    // decode together stay within the message's size (each element takes at least one byte);
    // beyond that, containers grow as their elements actually arrive.
    qsizetype reservable(qsizetype claimed) {
        // In a 100-byte message an outer list claiming 90 elements gets 90, and a list inside it
        // claiming 80 gets the remaining 10. The budget cannot fall below zero.
        const qsizetype granted = std::min(claimed, reserveBudget_);
        reserveBudget_ -= granted;
        return granted;
    }

    const QByteArray &data_;
    qsizetype pos_ = 0;
    // Initialised from data_, which therefore has to stay declared before it.
    qsizetype reserveBudget_ = data_.size();
};

// A message too large for the memory at hand is one this side cannot decode, not a failure
// of the caller.
template <typename Decode>
auto undecodableOnAllocationFailure(Decode decode) -> decltype(decode()) {
    // Unwinding frees what was built so far. Exceptions other than bad_alloc pass through to the
    // caller.
    try {
        return decode();
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

} // namespace

namespace StandardCodec {

QByteArray encode(const ChannelValue &value) {
    QByteArray out;
    putValue(out, value);
    return out;
}

std::optional<ChannelValue> decode(const QByteArray &bytes) {
    return undecodableOnAllocationFailure([&]() -> std::optional<ChannelValue> {
        Reader reader(bytes);
        auto value = reader.value();
        if (!value || !reader.atEnd()) return std::nullopt;
        return value;
    });
}

// Writes two values back to back with no count or outer tag. "ping" with null arguments becomes 06
// 04 70 69 6E 67 00.
QByteArray encodeMethodCall(const MethodCall &call) {
    QByteArray out;
    putValue(out, ChannelValue(call.method));
    putValue(out, call.arguments);
    return out;
}

std::optional<MethodCall> decodeMethodCall(const QByteArray &bytes) {
    return undecodableOnAllocationFailure([&]() -> std::optional<MethodCall> {
        Reader reader(bytes);
        auto method = reader.value();
        if (!method || !method->is<QString>()) return std::nullopt;
        auto arguments = reader.value();
        // The arguments are required even when null, so a message that stops after the method name
        // does not decode.
        if (!arguments || !reader.atEnd()) return std::nullopt;
        return MethodCall{*method->as<QString>(), std::move(*arguments)};
    });
}

QByteArray encodeReply(const MethodReply &reply) {
    QByteArray out;
    switch (reply.kind()) {
    // Writes nothing. This cannot be confused with a success, which takes at least two bytes: 00
    // 00 for a null value.
    case MethodReply::Kind::NotImplemented: break;
    case MethodReply::Kind::Success:
        out.append(char(0x00));
        putValue(out, reply.value());
        break;
    case MethodReply::Kind::Error:
        out.append(char(0x01));
        putValue(out, ChannelValue(reply.error().code));
        // A null message goes out as a null value, and decodeReply() turns that back into a null
        // QString.
        putValue(out, reply.error().message.isNull() ? ChannelValue() : ChannelValue(reply.error().message));
        putValue(out, reply.error().details);
        break;
    }
    return out;
}

std::optional<MethodReply> decodeReply(const QByteArray &bytes) {
    // This has to come first: it gives the empty message its meaning, and it guarantees the byte
    // that is dereferenced below without a check.
    if (bytes.isEmpty()) return MethodReply::notImplemented();
    return undecodableOnAllocationFailure([&]() -> std::optional<MethodReply> {
        Reader reader(bytes);
        auto kind = reader.byte();
        if (*kind == 0x00) {
            auto value = reader.value();
            if (!value || !reader.atEnd()) return std::nullopt;
            return MethodReply::success(std::move(*value));
        }
        if (*kind != 0x01) return std::nullopt;
        auto code = reader.value();
        if (!code || !code->is<QString>()) return std::nullopt;
        auto message = reader.value();
        // Code and details must be present too, but the code has to be text, while details may be
        // of any type.
        if (!message || !(message->is<QString>() || message->isNull())) return std::nullopt;
        auto details = reader.value();
        if (!details || !reader.atEnd()) return std::nullopt;
        return MethodReply::error(*code->as<QString>(),
                                  message->isNull() ? QString() : *message->as<QString>(), std::move(*details));
    });
}

} // namespace StandardCodec

} // namespace pevra
