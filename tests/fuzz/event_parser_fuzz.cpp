// The event-stream reader fed in chunks cut where the input's first bytes say gives what it
// gives when fed the whole body at once.

#include "core/api/server_event.h"
#include "fuzz_input.h"

using namespace pevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte seeds the chunk sizes; the rest is the body.
    std::uint32_t seed = data[0] | 1u;
    const QByteArray body = fuzz::bytesOf(data + 1, size - 1);

    EventParser whole;
    QList<ServerEvent> wholeEvents = whole.feed(body);
    const bool wholeFailedBeforeEnd = whole.failed();
    whole.finish();

    EventParser chunked;
    QList<ServerEvent> chunkedEvents;
    for (qsizetype at = 0; at < body.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype length = std::min<qsizetype>(1 + (seed >> 16) % 7, body.size() - at);
        chunkedEvents += chunked.feed(QByteArrayView(body).sliced(at, length));
        at += length;
    }
    fuzz::require(chunked.failed() == wholeFailedBeforeEnd, "chunking changed whether the body failed");
    chunked.finish();

    fuzz::require(chunked.failed() == whole.failed(), "chunking changed whether the end failed");
    fuzz::require(chunkedEvents == wholeEvents, "chunking changed the events");
    return 0;
}
