/*
 * Checks the secret-message cryptography from the primitives up to whole messages. Published
 * vectors pin SHA-256, HKDF, AES-GCM and ECDH, and a project vector then pins the path from a
 * shared root through sealing and opening to the fingerprint. The remaining tests cover the
 * limits: text length, base64url form, message metadata, authenticated identities, strict UTF-8
 * and key checks. Throughout, input of the wrong shape is expected as SecretFormatError, while a
 * key, tag or plaintext that fails at the cryptographic stage is expected as SecretCryptoError;
 * text of a refused length gives an ApiError.
 */
#include "core/api/api_error.h"
#include "core/secret/secret_crypto.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace pevra;
using namespace pevra::secret_detail;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
SecretBuffer key(const char *hexText) { return SecretBuffer(hex(hexText)); }

// RFC 5903, section 8.1: the initiator's private key (as a WebCrypto PKCS#8 export), both public
// points and the shared x coordinate.
const char kRfcPrivatePkcs8[] =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgyI8B9RDZrD9wopLaojFt5UTpqriv6EBJxiqcV4YtFDOhRANCAATa0LZTlCIc"
    "-bBR4f7KV4fQmN_mN_yQue-UXQw3clgRgFJxoEYc24JS1h8cRW-j5Zqx9FszrM9fWDieBXe4mQuz";
const char kRfcGi[] = "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e5"
                      "9ab1f45b33accf5f58389e0577b8990bb3";
const char kRfcGr[] = "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d"
                      "6aac23f046ada30f8353e74f33039872ab";
const char kRfcShared[] = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

// The project vector, computed independently with WebCrypto: root = the RFC 5903 shared secret.
const char kChat[] = "3f1c9a52-8d4e-4b7a-9c21-5e6f7a8b9c0d";
const char kSender[] = "u_alice/7";
const char kClient[] = "Qm9iLWNsaWVudC0x";
const char kNonce[] = "000102030405060708090a0b";
// Mixes two-byte Cyrillic, an emoji that needs a surrogate pair, quotes, a backslash and a slash,
// so both the UTF-8 conversion and the handling of JSON-special characters show up in the sealed
// bytes.
const char16_t kText[] = u"Привет, мир! 👋 \"цитата\" \\ / конец";
const char kSealed[] = "4Cz1Rz4HUhH9MWpyl88P-A6pf5Y1MOrxE47LpSiaR9rjlVi-WwQK5wzpD0cuI3-EpLIxIXDg853rXmvcdFeqwhjQafAy7zxn";
const char kFingerprint[] = "E19C 683B 41BE 0FC6 CFB7 F336 5F95 E123 5A8E 0BA6 838D CF26 B540 E3E7 334C E1D1";

// A P-384 key in PKCS#8: a valid key on the wrong curve.
const char kP384Pkcs8[] =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDDzFfwATxcD_2MR-tCdR4tcTNC_qlV-8Fev296E6f4aHXrTI4NvhyIU0nnefV-"
    "JkcChZANiAAQ2X8SlYKVI9spKabxry7AH_BJhDbWa0uipeuEswRwpE2wtBfMrtRNaaOhMuxY_Oh0-OWd4A5SHbYl4dKGXuS-ovE-MbKZWvZrDvbQH"
    "3DhNXpBXSf-QxO1jkOxqLfgQohs";

SecretBuffer testRoot() { return key(kRfcShared); }

// Turns the output of sealing into the input of opening. The sealed body has no version, so it is
// added here; the client id is left out because the open function takes it as its own argument.
QJsonObject metaOf(const QJsonObject &body) {
    return {{"v", 1}, {"iv", body.value("iv")}, {"cipher", body.value("cipher")}};
}

// Runs the step and returns the message of the expected exception, so one EXPECT_EQ checks both
// type and text. Another std::exception comes back with a prefix and no exception as "no failure";
// neither can equal an expected message, and the test log shows what happened instead.
template <typename Error>
std::string failure(const std::function<void()> &step) {
    try {
        step();
    } catch (const Error &error) {
        return error.what();
    } catch (const std::exception &error) {
        return std::string("wrong failure type: ") + error.what();
    }
    return "no failure";
}

} // namespace

TEST(SecretCryptoKnownAnswers, Sha256OfAbc) {
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretCryptoKnownAnswers, HkdfRfc5869Case1) {
    // The arguments are input key, salt, info and length. Asking for 42 bytes matters: SHA-256
    // yields 32 per round, so the expand step must run a second round and cut it to 10 bytes.
    const SecretBuffer okm = hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                        hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm.view().toByteArray().toHex(),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(SecretCryptoKnownAnswers, AesGcmCases13And14) {
    // The known answers hold only if a buffer created by size starts out zeroed.
    const SecretBuffer zeroKey(32);
    const QByteArray iv(12, '\0');
    // Case 13: empty plaintext, the tag alone.
    const QByteArray tag13 = aesGcmSeal(zeroKey, iv, {}, {});
    // With nothing to encrypt the result is just the 16-byte tag, which shows that the sealed form
    // has no header or length of its own.
    EXPECT_EQ(tag13.toHex(), "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_TRUE(aesGcmOpen(zeroKey, iv, {}, tag13).isEmpty());
    // Case 14: one zero block.
    const QByteArray sealed14 = aesGcmSeal(zeroKey, iv, {}, QByteArray(16, '\0'));
    // The ciphertext comes first and the tag is appended: 16 + 16 = 32 bytes, or 64 hex digits.
    EXPECT_EQ(sealed14.toHex(), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(aesGcmOpen(zeroKey, iv, {}, sealed14), QByteArray(16, '\0'));
}

TEST(SecretCryptoKnownAnswers, EcdhRfc5903WithPkcs8Key) {
    // Deriving the public point from the private key first proves that the PKCS#8 text was decoded
    // correctly, so a wrong secret below can only come from the exchange itself.
    EXPECT_EQ(publicPointOf(kRfcPrivatePkcs8).toHex(), QByteArray(kRfcGi));
    const SecretBuffer root = deriveNativeSecret(kRfcPrivatePkcs8, secretEncode(hex(kRfcGr)));
    EXPECT_EQ(root.view().toByteArray().toHex(), QByteArray(kRfcShared));
}

TEST(SecretCryptoKnownAnswers, ProjectVectorSealsOpensAndFingerprints) {
    const QString text = QString::fromUtf16(kText);
    // The fixed nonce makes the output reproducible. sealNativeSecret gives a different nonce on
    // each call, so its output could not be compared with a stored vector.
    const QJsonObject body = sealWithNonce(testRoot(), kChat, kSender, kClient, text, hex(kNonce));
    const QJsonObject expected{{"kind", "secret"}, {"clientId", kClient}, {"iv", "AAECAwQFBgcICQoL"}, {"cipher", kSealed}};
    EXPECT_EQ(body, expected);
    // The object comparison above ignores member order, because QJsonObject sorts its keys. The
    // serialised text has a fixed order of its own (kind, clientId, iv, cipher) and is therefore
    // compared byte by byte.
    EXPECT_EQ(sealedBodyText(body), QByteArray(R"({"kind":"secret","clientId":")") + QByteArray(kClient) +
                                        R"(","iv":"AAECAwQFBgcICQoL","cipher":")" + QByteArray(kSealed) + R"("})");
    // Opens the stored vector and not the body sealed above, so a mistake made the same way in
    // sealing and opening cannot cancel itself out.
    EXPECT_EQ(openNativeSecret(testRoot(), kChat, kSender, kClient, metaOf(expected)), text);
    EXPECT_EQ(nativeSecretFingerprint(kChat, secretEncode(hex(kRfcGi)), secretEncode(hex(kRfcGr))), kFingerprint);
}

TEST(SecretCryptoFormat, CompactJsonEscapesOnlyWhatJsonStringifyEscapes) {
    const QStringList items{QStringLiteral("a\"b"),
                            QStringLiteral("c\\d"),
                            QString::fromUtf16(u"\n\t\b\f\r\x01\x1f\x7f"),
                            QStringLiteral("/path/"),
                            QStringLiteral("ёж 👋"),
                            QString(QChar(0xD800)),
                            QString()};
    EXPECT_EQ(compactJsonArray(items),
              QByteArray("[\"a\\\"b\",\"c\\\\d\",\"\\n\\t\\b\\f\\r\\u0001\\u001f\x7f\",\"/path/\",\"") +
                  QStringLiteral("ёж 👋").toUtf8() + "\",\"\\ud800\",\"\"]");
    // The authenticated data is this same compact array: the protocol label, then chat, sender and
    // client id in that order. Quoting each part keeps the boundaries clear, so ("ab", "c") and
    // ("a", "bc") give different bytes.
    EXPECT_EQ(aad("c", "s", "k"), QByteArray("[\"pevra-native-1\",\"c\",\"s\",\"k\"]"));
    EXPECT_EQ(QByteArray(secretProtocolLabel).size(), 14);
}

TEST(SecretCryptoFormat, Base64urlTable) {
    struct Case {
        const char *text;
        const char *decodedHex; // nullptr: refused
    };
    // Two or three leftover characters are valid: "-_8" holds 18 bits, giving the bytes fb ff and
    // two spare bits. Five characters leave one over, which cannot hold a byte. Padding, the
    // standard alphabet's "+" and "/", blanks, non-ASCII text and the empty string are refused
    // too.
    const Case cases[] = {
        {"AAEC", "000102"}, {"-_8", "fbff"},  {"AA", "00"},    {"", nullptr},    {"AA==", nullptr},
        {"AA+B", nullptr},  {"AA/B", nullptr}, {"A B", nullptr}, {"AAAAA", nullptr}, {"ж", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.decodedHex) {
            EXPECT_EQ(secretDecode(QString::fromUtf8(c.text)).toHex(), QByteArray(c.decodedHex));
        } else {
            EXPECT_THROW((void)secretDecode(QString::fromUtf8(c.text)), SecretFormatError);
        }
    }
}

TEST(SecretCryptoFormat, TextLengthInUtf16Units) {
    const SecretBuffer root = testRoot();
    struct Case {
        const char *name;
        QString text;
        bool sealed;
    };
    // The limit counts UTF-16 units, as QString::size() does, so an emoji outside the basic plane
    // counts twice and 2000 of them just fit. The euro signs take 4000 * 3 = 12000 bytes of UTF-8;
    // with the 16-byte tag that is 12016, so the longest permitted text still passes the size
    // check on opening.
    const Case cases[] = {
        {"empty", QString(), false},
        {"one unit", QStringLiteral("x"), true},
        {"4000 units", QString(4000, QLatin1Char('a')), true},
        {"4001 units", QString(4001, QLatin1Char('a')), false},
        {"2000 emoji are 4000 units", QStringLiteral("👋").repeated(2000), true},
        {"2001 emoji are 4002 units", QStringLiteral("👋").repeated(2001), false},
        {"4000 three-byte characters", QString(4000, QChar(0x20AC)), true},
        {"blanks are not trimmed", QStringLiteral("  "), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sealed) {
            const QJsonObject body = sealNativeSecret(root, kChat, kSender, kClient, c.text);
            EXPECT_EQ(openNativeSecret(root, kChat, kSender, kClient, metaOf(body)), c.text);
        } else {
            try {
                (void)sealNativeSecret(root, kChat, kSender, kClient, c.text);
                // ADD_FAILURE records the failure and carries on, so the remaining cases still
                // run; FAIL would leave the test.
                ADD_FAILURE() << "sealed";
            } catch (const ApiError &error) {
                EXPECT_EQ(error.status(), 400);
                EXPECT_EQ(error.message(), QStringLiteral("Секретное сообщение должно содержать от 1 до 4000 символов"));
            }
        }
    }
}

TEST(SecretCryptoFormat, MalformedMetaFailsBeforeDecryption) {
    const SecretBuffer root = testRoot();
    const QJsonObject good = metaOf(sealNativeSecret(root, kChat, kSender, kClient, QStringLiteral("hi")));
    const QString goodCipher = good.value("cipher").toString();
    // Copies the valid metadata and changes exactly one member, so each failure below can be put
    // down to that member. An undefined value stands for removing it.
    const auto with = [&](const char *member, const QJsonValue &value) {
        QJsonObject meta = good;
        if (value.isUndefined())
            meta.remove(QLatin1StringView(member));
        else
            meta.insert(QLatin1StringView(member), value);
        return meta;
    };
    struct Case {
        const char *name;
        QJsonObject meta;
        const char *error;
    };
    // Each row also fixes which check speaks. A missing iv or cipher is reported as a size error,
    // although decoding an empty string elsewhere is a base64url error. A 15-byte cipher cannot
    // even hold the 16-byte tag. For the last row, "hi" seals to 2 + 16 = 18 bytes or 24
    // characters, and one more makes 25, which is 1 mod 4.
    const Case cases[] = {
        {"version 2", with("v", 2), "Unknown secret-message version"},
        {"version as text", with("v", "1"), "Unknown secret-message version"},
        {"no version", with("v", QJsonValue::Undefined), "Unknown secret-message version"},
        {"no iv", with("iv", QJsonValue::Undefined), "Invalid secret-message size"},
        {"11-byte iv", with("iv", secretEncode(QByteArray(11, 'i'))), "Invalid secret-message size"},
        {"13-byte iv", with("iv", secretEncode(QByteArray(13, 'i'))), "Invalid secret-message size"},
        {"no cipher", with("cipher", QJsonValue::Undefined), "Invalid secret-message size"},
        {"15-byte cipher", with("cipher", secretEncode(QByteArray(15, 'c'))), "Invalid secret-message size"},
        {"18001-byte cipher", with("cipher", secretEncode(QByteArray(18001, 'c'))), "Invalid secret-message size"},
        {"padded iv", with("iv", good.value("iv").toString() + "=="), "Invalid base64url"},
        {"standard alphabet", with("cipher", QString(goodCipher).replace(0, 1, "+")), "Invalid base64url"},
        {"length 1 mod 4", with("cipher", goodCipher + "A"), "Invalid base64url length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The exact message matters as well as the type: it shows that the input was turned down
        // by the format check and never reached the tag check, which fails with SecretCryptoError.
        EXPECT_EQ(failure<SecretFormatError>([&] { (void)openNativeSecret(root, kChat, kSender, kClient, c.meta); }),
                  c.error);
    }
}

TEST(SecretCryptoFormat, IdentitiesAndCipherAreAuthenticated) {
    const SecretBuffer root = testRoot();
    const QJsonObject meta = metaOf(sealNativeSecret(root, kChat, kSender, kClient, QStringLiteral("привет")));
    QByteArray tampered = secretDecode(meta.value("cipher").toString());
    // Flipping one bit keeps the length and the encoding valid, so the format checks pass and only
    // authentication can notice the change.
    tampered[0] = char(tampered[0] ^ 1);
    QJsonObject tamperedMeta = meta;
    tamperedMeta.insert("cipher", secretEncode(tampered));
    SecretBuffer otherRoot = testRoot();
    otherRoot.data()[31] ^= 1;

    struct Case {
        const char *name;
        const SecretBuffer *root;
        QString chat, sender, client;
        QJsonObject meta;
    };
    // Chat, sender and client id are not part of the sealed body's secret data, yet changing one
    // of them must make opening fail. The other chat id differs only in its last digit and the
    // other client id only in its last character.
    const Case cases[] = {
        {"other chat", &root, "3f1c9a52-8d4e-4b7a-9c21-5e6f7a8b9c0e", kSender, kClient, meta},
        {"other sender", &root, kChat, "u_bob", kClient, meta},
        {"other client id", &root, kChat, kSender, "Qm9iLWNsaWVudC0y", meta},
        {"other root", &otherRoot, kChat, kSender, kClient, meta},
        {"changed cipher", &root, kChat, kSender, kClient, tamperedMeta},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)openNativeSecret(*c.root, c.chat, c.sender, c.client, c.meta), SecretCryptoError);
    }
    // The unchanged values still open, so the failures above come from the changes and not from a
    // broken message.
    EXPECT_EQ(openNativeSecret(root, kChat, kSender, kClient, meta), QStringLiteral("привет"));
}

TEST(SecretCryptoFormat, TwoSealsOfOneTextDiffer) {
    const SecretBuffer root = testRoot();
    const QJsonObject a = sealNativeSecret(root, kChat, kSender, kClient, QStringLiteral("same"));
    const QJsonObject b = sealNativeSecret(root, kChat, kSender, kClient, QStringLiteral("same"));
    // Even with identical text and identities each seal must take a new nonce. The message key
    // depends on the root and the identities only, so here it is the same both times, and AES-GCM
    // loses its protection when a nonce repeats under one key.
    EXPECT_NE(a.value("iv"), b.value("iv"));
    EXPECT_NE(a.value("cipher"), b.value("cipher"));
    EXPECT_EQ(a.value("iv").toString().size(), 16);
    EXPECT_EQ(openNativeSecret(root, kChat, kSender, kClient, metaOf(a)), QStringLiteral("same"));
    EXPECT_EQ(openNativeSecret(root, kChat, kSender, kClient, metaOf(b)), QStringLiteral("same"));
}

TEST(SecretCryptoFormat, PlaintextMustBeStrictUtf8) {
    const SecretBuffer root = testRoot();
    // sealNativeSecret takes a QString and so cannot be given malformed UTF-8. The test therefore
    // builds the message by hand from the same key and authenticated data.
    const SecretBuffer messageKeyBytes = messageKey(root, kChat, kSender, kClient);
    const QByteArray nonce = hex(kNonce);
    const char *malformed[] = {
        "\xC3\x28",         // a lead byte without its continuation
        "ok\x80",           // a stray continuation byte
        "\xC0\xAF",         // an overlong "/"
        "\xED\xA0\x80",     // an encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "ok\xF0\x9F\x98",     // a sequence cut off at the end
    };
    for (const char *bytes : malformed) {
        SCOPED_TRACE(QByteArray(bytes).toHex().toStdString());
        const QByteArray cipher = aesGcmSeal(messageKeyBytes, nonce, aad(kChat, kSender, kClient), bytes);
        const QJsonObject meta{{"v", 1}, {"iv", secretEncode(nonce)}, {"cipher", secretEncode(cipher)}};
        // The tag is valid here, so decryption succeeds and the refusal comes from decoding the
        // text. Lenient decoding would put replacement characters in place of the bad bytes and
        // show a text that nobody sent.
        EXPECT_THROW((void)openNativeSecret(root, kChat, kSender, kClient, meta), SecretCryptoError);
    }
}

TEST(SecretCryptoFormat, RootMustBe32Bytes) {
    // Covers an empty root and one byte either side of the only accepted length.
    for (const std::size_t size : {std::size_t(0), std::size_t(31), std::size_t(33)}) {
        SCOPED_TRACE(size);
        const SecretBuffer root(size);
        EXPECT_EQ(failure<SecretFormatError>(
                      [&] { (void)sealNativeSecret(root, kChat, kSender, kClient, QStringLiteral("x")); }),
                  "Invalid shared key length");
    }
}

TEST(SecretCryptoKeys, PairsDeriveTheSameRootBothWays) {
    const QJsonObject a = createNativeSecretPair();
    const QJsonObject b = createNativeSecretPair();
    EXPECT_EQ(a.keys(), (QStringList{"privatePkcs8", "publicKey"}));
    const QString aPublic = a.value("publicKey").toString();
    // An uncompressed point is 65 bytes (the prefix 04, then 32 each for x and y); 65 * 8 = 520
    // bits need 87 characters without padding.
    EXPECT_EQ(aPublic.size(), 87);
    EXPECT_EQ(secretDecode(aPublic).at(0), '\x04');
    // The public key in the pair must be the one that belongs to its private key, otherwise the
    // two sides would derive different roots.
    EXPECT_EQ(secretEncode(publicPointOf(a.value("privatePkcs8").toString())), aPublic);
    EXPECT_NE(aPublic, b.value("publicKey").toString());

    const SecretBuffer ab = deriveNativeSecret(a.value("privatePkcs8").toString(), b.value("publicKey").toString());
    const SecretBuffer ba = deriveNativeSecret(b.value("privatePkcs8").toString(), aPublic);
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_TRUE(ab == ba);
}

TEST(SecretCryptoKeys, BadKeysAreRefused) {
    const QString own = createNativeSecretPair().value("privatePkcs8").toString();
    const QString peer = createNativeSecretPair().value("publicKey").toString();
    // Has the correct form of a compressed point, 33 bytes starting with 02, but only the
    // uncompressed form is accepted.
    QByteArray compressed = secretDecode(peer).left(33);
    compressed[0] = '\x02';
    QByteArray wrongPrefix = secretDecode(peer);
    wrongPrefix[0] = '\x05';
    QByteArray offCurve = secretDecode(peer);
    // Changes the last byte of y. Length and prefix stay right, so the point passes the shape
    // check and is refused only when it is tested against the curve, hence the other exception
    // type below.
    offCurve[64] = char(offCurve[64] ^ 1);

    EXPECT_EQ(failure<SecretFormatError>([&] { (void)deriveNativeSecret(own, secretEncode(compressed)); }),
              "Invalid uncompressed P-256 point");
    EXPECT_EQ(failure<SecretFormatError>([&] { (void)deriveNativeSecret(own, secretEncode(wrongPrefix)); }),
              "Invalid uncompressed P-256 point");
    // The point is checked before the private key is even looked at.
    EXPECT_EQ(failure<SecretFormatError>([&] { (void)deriveNativeSecret("garbage", secretEncode(compressed)); }),
              "Invalid uncompressed P-256 point");
    EXPECT_THROW((void)deriveNativeSecret(own, secretEncode(offCurve)), SecretCryptoError);
    // The peer's point is valid from here on, so these three failures come from the private key: a
    // wrong curve, bytes that are no key at all, and extra data after a complete key.
    EXPECT_THROW((void)deriveNativeSecret(kP384Pkcs8, peer), SecretCryptoError);
    EXPECT_THROW((void)deriveNativeSecret(secretEncode("not a key"), peer), SecretCryptoError);
    EXPECT_THROW((void)deriveNativeSecret(own + "AAAA", peer), SecretCryptoError) << "trailing bytes";
}

TEST(SecretCryptoFingerprint, GroupsAndOrder) {
    const QString from = createNativeSecretPair().value("publicKey").toString();
    const QString to = createNativeSecretPair().value("publicKey").toString();
    const QString print = nativeSecretFingerprint(kChat, from, to);
    // Sixteen groups of four digits show 64 hex digits, which is 32 bytes.
    EXPECT_TRUE(QRegularExpression("^([0-9A-F]{4} ){15}[0-9A-F]{4}$").match(print).hasMatch()) << print.toStdString();
    EXPECT_EQ(print, nativeSecretFingerprint(kChat, from, to));
    // The order of the keys counts, so both sides must pass the initiator's key first; if each put
    // its own key first, their fingerprints would never match.
    EXPECT_NE(print, nativeSecretFingerprint(kChat, to, from));
}

TEST(SecretBufferTest, WipesInPlaceAndMovesOut) {
    SecretBuffer buffer(QByteArray("secret"));
    // Remembered before the wipe to prove that the same memory is overwritten. A buffer that was
    // merely replaced would leave the secret behind in the old allocation.
    const unsigned char *storage = buffer.data();
    buffer.wipe();
    // Wiping clears the bytes but keeps the length, so a wiped buffer is not empty; a moved-from
    // one is.
    EXPECT_EQ(buffer.size(), 6u);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.view().toByteArray(), QByteArray(6, '\0'));

    SecretBuffer source(QByteArray("key"));
    SecretBuffer target = std::move(source);
    EXPECT_TRUE(source.isEmpty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.view().toByteArray(), "key");
}
