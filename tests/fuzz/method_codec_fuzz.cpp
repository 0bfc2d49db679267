// Whatever decodes encodes into bytes that decode to the same encoding; calls and replies too.
// Nothing that is handed in may throw or allocate beyond what the message holds.

#include "engine/standard_codec.h"
#include "fuzz_input.h"

using namespace pevra;

// Offers the same bytes to three decoders in turn: as a bare value, as a method call and as a
// reply. A decoder that refuses the input just skips its block, so most random inputs end without
// a check. Nothing is caught here, so an exception from a decoder or an encoder ends the run as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);

    if (const auto value = StandardCodec::decode(bytes)) {
        const QByteArray encoded = StandardCodec::encode(*value);
        const auto again = StandardCodec::decode(encoded);
        fuzz::require(again.has_value(), "an encoded value does not decode");
        // The first encoding is the reference, not the input: several byte forms may decode to one
        // value, as long as encoding settles on a single form. The has_value check before it
        // aborts on failure, so *again is read only when it holds a value.
        fuzz::require(StandardCodec::encode(*again) == encoded, "a value changes across a round trip");
    }
    if (const auto call = StandardCodec::decodeMethodCall(bytes)) {
        const QByteArray encoded = StandardCodec::encodeMethodCall(*call);
        const auto again = StandardCodec::decodeMethodCall(encoded);
        fuzz::require(again.has_value(), "an encoded call does not decode");
        fuzz::require(again->method == call->method, "a call's method changes across a round trip");
        fuzz::require(StandardCodec::encodeMethodCall(*again) == encoded, "a call changes across a round trip");
    }
    if (const auto reply = StandardCodec::decodeReply(bytes)) {
        const QByteArray encoded = StandardCodec::encodeReply(*reply);
        const auto again = StandardCodec::decodeReply(encoded);
        fuzz::require(again.has_value(), "an encoded reply does not decode");
        fuzz::require(again->kind() == reply->kind(), "a reply's kind changes across a round trip");
        fuzz::require(StandardCodec::encodeReply(*again) == encoded, "a reply changes across a round trip");
    }
    return 0;
}
