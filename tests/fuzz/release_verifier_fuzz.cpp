// The release verifier answers any envelope with a release, nothing, or one of its refusals.
// The first byte picks the mode: even, the input is the envelope as it came; odd, it is the
// manifest, signed here with the trusted key, so the rules after the signature are reached.

#include "core/updates/release_verifier.h"
#include "fuzz_input.h"
#include "release_fixture.h"

#include <QStringDecoder>

using namespace pevra;

namespace {

bool strictUtf8(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    return !utf8.hasError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    static const ReleaseRules rules = test::rulesFor(QStringLiteral("https://updates.pevra.test"));
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    const QByteArray envelope = (data[0] & 1) ? signRelease(test::releaseKey(), input) : input;
    try {
        const auto release = verifyReleaseEnvelope(envelope, 0, test::verifierNow(), rules);
        fuzz::require(strictUtf8(input), "a manifest that is not UTF-8 passed");
        if (release) {
            fuzz::require(release->url.scheme() == QLatin1String("https"), "a release outside https");
            fuzz::require(release->sha256.size() == 64, "a release without a whole checksum");
        }
    } catch (const UpdateError &error) {
        // Within the size limit, bytes that are not UTF-8 are damage, whatever else they hold.
        if (!strictUtf8(envelope) && envelope.size() <= kMaxManifestBytes)
            fuzz::require(error.message() == QString::fromUtf8("Описание обновления повреждено или не прошло проверку"),
                          "an envelope that is not UTF-8 was refused for another reason");
    }
    return 0;
}
