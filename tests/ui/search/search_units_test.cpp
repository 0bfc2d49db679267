// The search dialog's pure rules: the tab table, the empty texts, which results show their media,
// and the request of each load with its parameters in order and every value percent-encoded.

#include "ui/search/message_search.h"

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

// Each tab is flattened to "key=label" and the whole list is compared at once, so a changed order,
// key or label fails, and so does an added or missing tab.
TEST(SearchRules, TabsComeInTheirOrderWithTheirLabels) {
    QStringList seen;
    for (const SearchTab &tab : searchTabs()) seen << tab.key + u'=' + tab.label;
    EXPECT_EQ(seen, (QStringList{"messages=Сообщения", "media=Фото и видео", "files=Файлы", "links=Ссылки",
                                 "voice=Голосовые"}));
}

// The request to type something appears only for the messages tab with a field of zero length. The
// other tabs list media without needing a query, so an empty field there still means that nothing
// was found.
TEST(SearchRules, EmptyTextAsksForAQueryOnlyWhileTheFieldIsEmpty) {
    const struct {
        const char *tab;
        const char *field;
        const char *expected;
    } cases[] = {
        {"messages", "", "Введите слово или фразу"},
        {"messages", "   ", "Ничего не найдено"}, // blanks are not an empty field
        {"messages", "ёлка", "Ничего не найдено"},
        {"media", "", "Ничего не найдено"},
        {"voice", "ёлка", "Ничего не найдено"},
    };
    // The streamed tab and field name the failing row, and EXPECT lets the remaining rows run.
    for (const auto &c : cases)
        EXPECT_EQ(searchEmptyText(QString::fromUtf8(c.tab), QString::fromUtf8(c.field)), QString::fromUtf8(c.expected))
            << c.tab << " / '" << c.field << "'";
}

// The answer depends on the pair, not on the kind alone: an image is false under messages but true
// under media. Text and stickers stay false even on a tab other than messages.
TEST(SearchRules, OnlyMediaKindsOutsideTheMessagesTabShowTheirPreview) {
    const struct {
        const char *tab;
        const char *kind;
        bool media;
    } cases[] = {
        {"messages", "image", false}, {"messages", "document", false}, {"media", "image", true},
        {"media", "video", true},     {"media", "album", true},        {"files", "document", true},
        {"voice", "voice", true},     {"links", "text", false},        {"files", "sticker", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(showsMediaPreview(QString::fromUtf8(c.tab), QString::fromUtf8(c.kind)), c.media)
            << c.tab << " / " << c.kind;
}

// Two request shapes are covered. Messages go to the search path with q, then chat, then before;
// the other tabs go to the chat's media path with type, then before, and drop the query, as the
// "ignored" row shows. Encoding works on UTF-8 bytes, so the three letters of "кот" become six
// escapes.
TEST(SearchRules, RequestsKeepTheParameterOrderAndEncodeEveryValue) {
    const Chat chat(QJsonObject{{"id", "c1"}});
    // This id holds characters that would split a path or start a query. It must come out as
    // a%2Fb%3Fc both as a parameter value and as a path segment.
    const Chat odd(QJsonObject{{"id", "a/b?c"}});
    const struct {
        const char *tab;
        const char *query;
        const Chat *chat;
        // No value means that the before parameter is left out altogether.
        std::optional<qint64> before;
        const char *expected;
    } cases[] = {
        {"messages", "кот", nullptr, std::nullopt, "/api/search/messages?q=%D0%BA%D0%BE%D1%82"},
        {"messages", "кот", &chat, 42, "/api/search/messages?q=%D0%BA%D0%BE%D1%82&chat=c1&before=42"},
        {"messages", "a&b=c#d+e%f g", nullptr, std::nullopt, "/api/search/messages?q=a%26b%3Dc%23d%2Be%25f%20g"},
        {"messages", "x", &odd, std::nullopt, "/api/search/messages?q=x&chat=a%2Fb%3Fc"},
        {"files", "ignored", &chat, std::nullopt, "/api/chats/c1/media?type=files"},
        {"voice", "", &chat, 7, "/api/chats/c1/media?type=voice&before=7"},
        {"links", "", &odd, std::nullopt, "/api/chats/a%2Fb%3Fc/media?type=links"},
    };
    for (const auto &c : cases) {
        // Rows point at the two chats above, and a null pointer is turned into an absent chat,
        // meaning a search across all chats.
        const std::optional<Chat> in = c.chat ? std::optional<Chat>(*c.chat) : std::nullopt;
        EXPECT_EQ(searchRequestPath(QString::fromUtf8(c.tab), QString::fromUtf8(c.query), in, c.before),
                  QString::fromUtf8(c.expected))
            << c.tab << " / " << c.query;
    }
}

} // namespace
} // namespace pevra::test
