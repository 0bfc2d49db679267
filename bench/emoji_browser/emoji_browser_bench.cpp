// The emoji browser over the whole catalog (offscreen raster): opening it and painting the first
// frame, scrolling the grid by one screen, and filtering by a one-letter and a five-letter
// Russian query. Pictures are decoded once per size and kept, as in the application, so the
// figures after the first iteration are those of a browser opened again.
#include "core/emoji/web_emoji_catalog.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/kit/design.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>

#include <benchmark/benchmark.h>

using namespace pevra;

namespace {

struct Window {
    Window() {
        applyTheme(&root, pevraTheme(true));
        root.resize(420, 350);
        root.show();
    }
    void open() {
        delete browser;
        browser = new WebEmojiBrowser(nullptr, {}, &root);
        browser->setGeometry(root.rect());
        browser->show();
    }
    void frame() {
        if (image.size() != browser->size())
            image = QImage(browser->size(), QImage::Format_ARGB32_Premultiplied);
        browser->render(&image);
    }
    void gridFrame() {
        QWidget *viewport = browser->grid()->viewport();
        if (gridImage.size() != viewport->size())
            gridImage = QImage(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        viewport->render(&gridImage);
    }
    QWidget root;
    WebEmojiBrowser *browser = nullptr;
    QImage image;
    QImage gridImage;
};

Window &window() {
    static Window w;
    return w;
}

void BM_OpenAndFirstFrame(benchmark::State &state) {
    Window &w = window();
    for (auto _ : state) {
        w.open();
        w.frame();
        benchmark::DoNotOptimize(w.image.constBits());
    }
}
BENCHMARK(BM_OpenAndFirstFrame)->Unit(benchmark::kMillisecond);

void BM_ScrollOneScreen(benchmark::State &state) {
    Window &w = window();
    w.open();
    w.browser->selectTab(2); // people and gestures: the longest category
    QScrollBar *bar = w.browser->grid()->verticalScrollBar();
    for (auto _ : state) {
        int next = bar->value() + bar->pageStep();
        if (next >= bar->maximum())
            next = 0;
        bar->setValue(next);
        w.gridFrame();
        benchmark::DoNotOptimize(w.gridImage.constBits());
    }
}
BENCHMARK(BM_ScrollOneScreen)->Unit(benchmark::kMillisecond);

// Typing the query: filtering the whole catalog, laying the grid out and painting it.
void filterBy(benchmark::State &state, const QString &query) {
    Window &w = window();
    w.open();
    qsizetype found = 0;
    for (auto _ : state) {
        w.browser->search()->setText(query);
        w.gridFrame();
        benchmark::DoNotOptimize(w.gridImage.constBits());
        state.PauseTiming();
        found = w.browser->grid()->cells().size();
        w.browser->search()->clear();
        state.ResumeTiming();
    }
    state.counters["found"] = double(found);
}

void BM_FilterOneLetter(benchmark::State &state) { filterBy(state, QStringLiteral("к")); }
BENCHMARK(BM_FilterOneLetter)->Unit(benchmark::kMillisecond);

void BM_FilterFiveLetters(benchmark::State &state) { filterBy(state, QStringLiteral("сердц")); }
BENCHMARK(BM_FilterFiveLetters)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bool loaded = false;
    auto load = [](bool *flag) -> QCoro::Task<void> {
        co_await WebEmojiCatalog::load();
        *flag = true;
    };
    auto task = load(&loaded);
    while (!loaded)
        QCoreApplication::processEvents();
    std::printf("catalog: %lld emoji\n", static_cast<long long>(WebEmojiCatalog::entries().size()));
    // The very first opening decodes the pictures in view; later ones find them decoded.
    QElapsedTimer cold;
    cold.start();
    window().open();
    window().frame();
    std::printf("first opening with nothing decoded yet: %.2f ms\n", double(cold.nsecsElapsed()) / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
