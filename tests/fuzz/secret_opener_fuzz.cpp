// The secret-message opener answers any meta with the text or a format or crypto failure.
// The first byte picks the mode: even, the input is the meta's JSON; odd, it is a plain text
// sealed here under the chat's key, which must open to the same text exactly when it is UTF-8.

#include "core/secret/secret_crypto.h"
#include "fuzz_input.h"

#include <QJsonDocument>
#include <QStringDecoder>

using namespace pevra;

namespace {

const SecretBuffer &root() {
    static const SecretBuffer key(QByteArray(32, '\x5a'));
    return key;
}

const QString kChat = QStringLiteral("chat-1");
const QString kSender = QStringLiteral("user-1");
const QString kClient = QStringLiteral("client-1");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    if (!(data[0] & 1)) {
        try {
            (void)openNativeSecret(root(), kChat, kSender, kClient, QJsonDocument::fromJson(input).object());
        } catch (const SecretFormatError &) {
        } catch (const SecretCryptoError &) {
        }
        return 0;
    }
    const QByteArray nonce(12, '\x07');
    const SecretBuffer key = secret_detail::messageKey(root(), kChat, kSender, kClient);
    const QJsonObject meta{{"v", 1},
                           {"iv", secretEncode(nonce)},
                           {"cipher", secretEncode(secret_detail::aesGcmSeal(
                                          key, nonce, secret_detail::aad(kChat, kSender, kClient), input))}};
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString expected = utf8.decode(input);
    try {
        const QString opened = openNativeSecret(root(), kChat, kSender, kClient, meta);
        fuzz::require(!utf8.hasError(), "a text that is not UTF-8 opened");
        fuzz::require(opened == expected, "the opened text differs from the sealed one");
    } catch (const SecretFormatError &) {
        fuzz::require(input.size() + 16 > 18000, "a sealed text of an allowed size was refused by form");
    } catch (const SecretCryptoError &) {
        fuzz::require(utf8.hasError(), "a sealed UTF-8 text did not open");
    }
    return 0;
}
