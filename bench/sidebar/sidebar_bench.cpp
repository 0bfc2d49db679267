// One frame of the chat list, and scrolling it by one screen, with many chats: the cost should
// not grow with the number of chats (offscreen raster).
#include "core/emoji/web_emoji_catalog.h"
#include "ui/kit/design.h"
#include "ui/home/sidebar.h"

#include <QApplication>
#include <QImage>
#include <QJsonObject>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace pevra;

namespace {

// Times painting of a ChatListView into an in-memory image, once standing still and once moving a
// page per iteration, each with 50 and 5000 synthetic chats. Both benchmarks build a ListFixture
// outside the timed loop, and its frame() renders only the viewport. main prepares the application
// and the emoji catalog before any benchmark runs.
QList<Chat> makeChats(int n) {
    QList<Chat> chats;
    chats.reserve(n);
    for (int i = 0; i < n; ++i) {
        const QJsonObject peer{{"id", QString::number(i)}, {"name", "Собеседник номер " + QString::number(i)},
                               {"color", i}, {"online", i % 3 == 0}};
        chats.append(Chat(QJsonObject{{"id", QString::number(1000 + i)},
                                      {"peer", peer},
                                      {"last_at", 1'700'000'000'000.0 + i * 60'000.0},
                                      {"last_body", "Привет! Как дела? 🔥 Давно не виделись"},
                                      {"unread", i % 5},
                                      {"pinned", i % 11 == 0}}));
    }
    return chats;
}

struct ListFixture {
    explicit ListFixture(int n) {
        applyTheme(&root, pevraTheme(true));
        // Owned by root through Qt parenting, so the fixture needs no destructor.
        list = new ChatListView(&root);
        root.resize(344, 800);
        list->setGeometry(root.rect());
        // "1003" is the id makeChats gives to i = 3, so it names a listed chat only when n is at
        // least 4.
        list->setChats(makeChats(n), QStringLiteral("1003"), 0);
        root.show();
        image = QImage(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    }
    void frame() {
        list->viewport()->render(&image);
    }
    QWidget root;
    ChatListView *list;
    QImage image;
};

void BM_SidebarFrame(benchmark::State &state) {
    ListFixture f(int(state.range(0)));
    f.frame(); // first layouts
    for (auto _ : state) {
        f.frame();
        benchmark::DoNotOptimize(f.image.constBits());
    }
}
BENCHMARK(BM_SidebarFrame)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SidebarScrollOneScreen(benchmark::State &state) {
    ListFixture f(int(state.range(0)));
    QScrollBar *bar = f.list->verticalScrollBar();
    for (auto _ : state) {
        // A screen further on, wrapping at the end; rows new to the view are laid out here.
        int next = bar->value() + bar->pageStep();
        // With a maximum of 1000 and a page of 400 the positions run 400, 800, 0; when everything
        // fits, the maximum is 0 and the bar stays at 0.
        if (next >= bar->maximum())
            next = 0;
        bar->setValue(next);
        f.frame();
        benchmark::DoNotOptimize(f.image.constBits());
    }
}
BENCHMARK(BM_SidebarScrollOneScreen)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Must precede QApplication, which picks its platform plugin during construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        // Needs the application's event loop, hence after app. A load that throws is swallowed and
        // the benchmarks still run.
        QCoro::waitFor(WebEmojiCatalog::load());
    } catch (...) {
    }
    std::fprintf(stderr, "emoji catalog: %lld entries\n", static_cast<long long>(WebEmojiCatalog::entries().size()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
