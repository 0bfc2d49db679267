// Which sticker art addresses may be fetched.

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/stickers/sticker_location.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// Each text stands for a different refusal. The address text comes back when scheme, host, port or
// user information differs from the server's own origin; the format text comes back when the
// origin is right but the path lies outside the art folders, as with /api/me.
const QString kTheAddress = QStringLiteral("Недопустимый адрес стикера");
const QString kTheFormat = QStringLiteral("Неизвестный формат стикера");

// An accepted row can leave out the last field, since the default already means success. A refused
// row has to give it, or the text in expected would be compared with a returned address.
struct Case {
    const char *name;
    QJsonObject item;
    bool animated;
    QString expected; // the address, or the failure text
    bool fails = false;
};

TEST(StickerLocation, AcceptsOnlyTheServersOwnArtPaths) {
    const PevraApi api(nullptr, QStringLiteral("http://127.0.0.1:8080"));
    const QList<Case> cases = {
        {"relative sticker path", {{"src", "/stickers/p/a.png"}}, true, "http://127.0.0.1:8080/stickers/p/a.png"},
        {"relative without slash", {{"src", "stickers/p/a.png"}}, true, "http://127.0.0.1:8080/stickers/p/a.png"},
        {"media path", {{"src", "/api/media/abc?thumb=1"}}, false, "http://127.0.0.1:8080/api/media/abc?thumb=1"},
        {"emoji path", {{"poster", "/emoji/x.webp"}}, false, "http://127.0.0.1:8080/emoji/x.webp"},
        {"absolute on the origin", {{"src", "http://127.0.0.1:8080/stickers/a.gif"}}, true,
         "http://127.0.0.1:8080/stickers/a.gif"},
        {"nothing", {}, true, ""},
        {"empty text", {{"src", ""}}, true, ""},
        {"other host", {{"src", "http://evil.example/stickers/a.png"}}, true, kTheAddress, true},
        {"localhost is another host", {{"src", "http://localhost:8080/stickers/a.png"}}, true, kTheAddress, true},
        {"other port", {{"src", "http://127.0.0.1:8081/stickers/a.png"}}, true, kTheAddress, true},
        {"other scheme", {{"src", "https://127.0.0.1:8080/stickers/a.png"}}, true, kTheAddress, true},
        {"file scheme", {{"src", "file:///stickers/a.png"}}, true, kTheAddress, true},
        {"user information", {{"src", "http://me@127.0.0.1:8080/stickers/a.png"}}, true, kTheAddress, true},
        {"user and password", {{"src", "http://a:b@127.0.0.1:8080/stickers/a.png"}}, true, kTheAddress, true},
        {"protocol-relative", {{"src", "//evil.example/stickers/a.png"}}, true, kTheAddress, true},
        {"the upload endpoint", {{"src", "/api/uploads"}}, true, kTheFormat, true},
        {"another api path", {{"src", "/api/me"}}, true, kTheFormat, true},
        {"prefix without slash", {{"src", "/stickersx/a.png"}}, true, kTheFormat, true},
        {"dot segments out of the folder", {{"src", "/stickers/../api/uploads"}}, true, kTheFormat, true},
        {"encoded dot segments", {{"src", "/stickers/%2e%2e/api/uploads"}}, true, kTheFormat, true},
        {"capital encoded dots", {{"src", "/api/media/%2E%2E/uploads"}}, true, kTheFormat, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const QString got = stickerLocation(api, c.item, c.animated);
            // A row that had to be refused but returned an address fails here, and the address is
            // printed to show what got through.
            EXPECT_FALSE(c.fails) << got.toStdString();
            EXPECT_EQ(got, c.expected);
        } catch (const ApiError &e) {
            EXPECT_TRUE(c.fails);
            // The refusal is made locally, before any request, so there is no HTTP status to
            // report and it stays 0.
            EXPECT_EQ(e.status(), 0);
            EXPECT_EQ(e.message(), c.expected);
        }
    }
}

// The flag sets a preference, not a requirement: an item with just a poster still yields the
// poster when animation is wanted, and one with just src yields src when it is not.
TEST(StickerLocation, PicksSrcWhenAnimatedAndPosterOtherwiseEachFallingBackToTheOther) {
    const PevraApi api(nullptr, QStringLiteral("https://pevra.example"));
    const QJsonObject both{{"src", "/stickers/a.gif"}, {"poster", "/stickers/a.png"}};
    EXPECT_EQ(stickerLocation(api, both, true), "https://pevra.example/stickers/a.gif");
    EXPECT_EQ(stickerLocation(api, both, false), "https://pevra.example/stickers/a.png");
    const QJsonObject posterOnly{{"poster", "/stickers/p.png"}};
    EXPECT_EQ(stickerLocation(api, posterOnly, true), "https://pevra.example/stickers/p.png");
    const QJsonObject srcOnly{{"src", "/stickers/s.gif"}};
    EXPECT_EQ(stickerLocation(api, srcOnly, false), "https://pevra.example/stickers/s.gif");
}

// Query and fragment must not take part in the decision: a.svg?x=1 is SVG, while a.png?f=.svg and
// a.png#x.svg are not. Upper case .SVG is not recognised.
TEST(StickerLocation, SvgIsJudgedOnThePathInLowerCaseOnly) {
    EXPECT_TRUE(isSvgLocation("https://h/stickers/a.svg"));
    EXPECT_TRUE(isSvgLocation("https://h/stickers/a.svg?x=1"));
    EXPECT_FALSE(isSvgLocation("https://h/stickers/a.SVG"));
    EXPECT_FALSE(isSvgLocation("https://h/stickers/a.png?f=.svg"));
    EXPECT_FALSE(isSvgLocation("https://h/stickers/a.png#x.svg"));
}

} // namespace
} // namespace pevra::test
