// The message list with many messages of mixed kinds (offscreen raster, 1280x720): one frame,
// scrolling by one screen, a new message at the bottom, and opening the chat. None of them
// should grow with the chat's length.
#include "core/emoji/web_emoji_catalog.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace pevra;

namespace {

// Milliseconds since the epoch. Message i is created i * 20 minutes later, so message 72 falls
// exactly 24 hours after this point.
constexpr qint64 kStart = 1'700'000'000'000;

const QStringList kTexts = {
    QStringLiteral("Привет! Как дела?"),
    QStringLiteral("Отлично 👍 Созвонимся вечером?"),
    QStringLiteral("Смотри, что нашёл: длинное сообщение о планах на выходные 🔥 Сначала едем за город, "
                   "потом, если погода позволит, на озеро 🏞️, а вечером можно собраться у нас и "
                   "посмотреть "
                   "тот фильм, о котором ты говорил 🎬 Что думаешь? 😊"),
    QStringLiteral("Да"),
    QStringLiteral("Хорошо, тогда до встречи в 19:00 у входа."),
    QStringLiteral("😂"),
};

// Everything about message i follows from i alone, so a given id has the same content in each run.
// The periods mix: 35 carries both a reply and reactions, and 66 is an own image message with text
// 0.
Message makeMessage(qint64 i) {
    const bool mine = i % 3 == 0;
    QJsonObject o{{"id", i},
                  {"client_id", QStringLiteral("c%1").arg(i)},
                  {"chat_id", "chat"},
                  {"sender_id", mine ? "me" : "peer"},
                  {"kind", "text"},
                  {"body", kTexts[int(i % kTexts.size())]},
                  {"created_at", double(kStart + i * 20 * 60'000)}};
    if (i % 7 == 0)
        o.insert("reply", QJsonObject{{"id", i - 1},
                                      {"author", QJsonObject{{"name", "Борис"}}},
                                      {"body", kTexts[int((i + 2) % kTexts.size())]}});
    if (i % 5 == 0)
        o.insert("reactions", QJsonArray{QJsonObject{{"emoji", "👍"}, {"count", 2}},
                                         QJsonObject{{"emoji", "🔥"}, {"count", 1}}});
    if (i % 11 == 0) {
        // insert replaces the "text" kind set above while the body stays: 11 becomes a voice
        // message, 22 an image.
        o.insert("kind", i % 22 == 0 ? "image" : "voice");
        o.insert("meta", QJsonObject{{"caption", "Фото с выходных"}});
    }
    if (i % 13 == 0) o.insert("edited_at", double(kStart + i * 20 * 60'000 + 1000));
    return Message(o);
}

// Ids run from 1 to n in order, so the newest message has id n and n + 1 is free for the next
// arrival, which BM_Incoming relies on.
MessageList makeChat(qint64 n) {
    QList<Message> list;
    list.reserve(n);
    for (qint64 i = 1; i <= n; ++i)
        list.append(makeMessage(i));
    return MessageList(list);
}

// Builds the chat of each length once and keeps it for the whole process, because the library can
// call a benchmark function several times while it settles on an iteration count. The reference
// points into the hash, and inserting another length can move the entries, so take a copy if it
// must outlive such a call.
const MessageList &chatOf(qint64 n) {
    static QHash<qint64, MessageList> chats;
    auto it = chats.find(n);
    if (it == chats.end()) it = chats.insert(n, makeChat(n));
    return *it;
}

Chat benchChat() {
    return Chat(QJsonObject{{"id", "chat"},
                            {"peer", QJsonObject{{"id", "peer"}, {"name", "Борис"}}},
                            {"peer_read", 50},
                            {"peer_delivered", 60}});
}

struct ListFixture {
    explicit ListFixture(qint64 n) : messages(chatOf(n)) {
        applyTheme(&root, pevraTheme(true));
        root.resize(1280, 720);
        list = new MessageListView(&root);
        list->setGeometry(root.rect());
        list->setContext({QStringLiteral("me"), benchChat(), false, std::nullopt, &prefs});
        list->setMessages(messages, true, false);
        root.show();
        // show() delivers the resize events Qt holds back while a widget is hidden, so the
        // viewport's size is read only after it.
        image = QImage(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        frame();
    }
    void frame() { list->viewport()->render(&image); }

    // Declared before root so that it is destroyed after it: root deletes the list as its child,
    // and the list was given a pointer to these preferences.
    EmojiPreferences prefs;
    QWidget root;
    MessageListView *list;
    MessageList messages;
    QImage image;
};

void BM_Frame(benchmark::State &state) {
    ListFixture f(state.range(0));
    for (auto _ : state) {
        f.frame();
        benchmark::DoNotOptimize(f.image.constBits());
    }
}
BENCHMARK(BM_Frame)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ScrollScreen(benchmark::State &state) {
    ListFixture f(state.range(0));
    const qreal screen = f.list->viewport()->height();
    for (auto _ : state) {
        // One screen further up, back to the bottom after the top; new rows are laid out here.
        qreal next = f.list->position() + screen;
        // Position 0 is the bottom and grows upward. With a 720 px screen and an extent of 2000
        // the stops are 720, 1440, then 0, since 2160 is past the top.
        if (next >= f.list->extent()) next = 0;
        f.list->jumpTo(next);
        f.frame();
        benchmark::DoNotOptimize(f.image.constBits());
    }
    state.counters["laid_out"] = f.list->laidOutCount();
}
BENCHMARK(BM_ScrollScreen)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Incoming(benchmark::State &state) {
    ListFixture f(state.range(0));
    qint64 id = state.range(0);
    // The merges go into a separate value, so the chat kept by chatOf stays at its first length
    // and id n + 1 is still new when the next run starts.
    MessageList list = f.messages;
    for (auto _ : state) {
        // Merge, lay out and paint one new message while at the bottom.
        list.merge(makeMessage(++id));
        f.list->setMessages(list, true, false);
        f.frame();
        benchmark::DoNotOptimize(f.image.constBits());
    }
}
BENCHMARK(BM_Incoming)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OpenChat(benchmark::State &state) {
    const MessageList &messages = chatOf(state.range(0));
    EmojiPreferences prefs;
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(1280, 720);
    root.show();
    QImage image(1280, 720, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // View creation to first frame.
        auto *list = new MessageListView(&root);
        list->setGeometry(root.rect());
        list->setContext({QStringLiteral("me"), benchChat(), false, std::nullopt, &prefs});
        list->setMessages(messages, true, false);
        list->show();
        list->viewport()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
        // Deleted within the timed loop, so teardown is counted too; otherwise the views would
        // pile up under root.
        delete list;
    }
}
BENCHMARK(BM_OpenChat)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

// The layout caches after scrolling up through 10,000 of 100,000 messages.
void reportCacheMemory() {
    ListFixture f(100000);
    const qreal screen = f.list->viewport()->height();
    const MessageList &messages = f.messages;
    // Index 100,000 - 10,000 = 90,000 counts from zero, so this is the message with id 90,001.
    const QString stop = messages.at(messages.size() - 10'000).key();
    int screens = 0;
    while (!f.list->bubbleRect(stop) && f.list->position() < f.list->extent()) {
        f.list->jumpTo(f.list->position() + screen);
        f.frame();
        ++screens;
    }
    std::fprintf(
        stderr,
        "layout caches after scrolling through 10,000 of 100,000 messages (%d screens): %d bubbles kept, "
        "%.1f MiB in all (of which per-message rows and tops %.1f MiB)\n",
        screens, f.list->laidOutCount(), double(f.list->layoutCacheBytes()) / (1 << 20),
        double(f.list->rowRecordBytes()) / (1 << 20));
}

} // namespace

int main(int argc, char **argv) {
    // Qt picks its platform plugin in the QApplication constructor, so this must be set before it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A failed load does not stop the run; the entry count printed next tells which case was
    // measured.
    try {
        QCoro::waitFor(WebEmojiCatalog::load());
    } catch (...) {
    }
    std::fprintf(stderr, "emoji catalog: %lld entries\n",
                 static_cast<long long>(WebEmojiCatalog::entries().size()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs whichever benchmarks were chosen on the command line, and after them, so its scrolling
    // enters no timing.
    reportCacheMemory();
    return 0;
}
