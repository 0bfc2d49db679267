// Saves screenshots of the main screens (offscreen) for a look by eye:
//   pevra_ui_shots <dir>
#include "ui/kit/design.h"
#include "ui/home/home.h"

#include "core/emoji/web_emoji_catalog.h"
#include "ui_harness.h"

#include <QApplication>
#include <QDir>

using namespace pevra;
using namespace pevra::test;

namespace {
void shoot(QWidget &w, const QString &file) {
    spin(std::chrono::milliseconds(250));
    w.grab().save(file);
}
} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());
    bool loaded = false;
    auto load = [&]() -> QCoro::Task<void> {
        try {
            co_await WebEmojiCatalog::load();
        } catch (...) {
        }
        loaded = true;
    };
    auto task = load();
    waitUntil([&] { return loaded; });

    for (bool light : {true, false}) {
        UiHarness h;
        const QStringList names = {"Борис Петров", "Вера", "Команда проекта", "дизайн-чат", "👨‍👩‍👧 Семья", "Глеб",
                                   "Дарья Кузнецова", "Егор", "Жанна", "Зоя"};
        for (int i = 0; i < 60; ++i) {
            QJsonObject extra{{"unread", i % 4 == 0 ? i + 1 : 0}, {"pinned", i < 2}};
            if (i == 2)
                extra.insert("group", QJsonObject{{"id", "g"}});
            if (i == 3)
                extra.insert("secret", true);
            if (i == 1)
                extra.insert("last_kind", "voice");
            h.chats.append(chat(QString::number(10 + i), person(QString::number(i + 2), names[i % names.size()], i, i % 3 == 0),
                                extra));
        }
        h.stories = QJsonArray{QJsonObject{{"owner", person("2", "Борис Петров", 1)}},
                               QJsonObject{{"owner", person("3", "Вера", 2)}}};
        QWidget root;
        applyTheme(&root, pevraTheme(light));
        auto *home = new PevraHome(h.controller.get(), light, {}, {}, nullptr, &root);
        root.resize(1280, 800);
        home->setGeometry(root.rect());
        root.show();
        h.boot();
        const QString look = light ? "light" : "dark";
        shoot(root, out.filePath("signin-" + look + ".png"));
        root.resize(700, 800);
        home->setGeometry(root.rect());
        shoot(root, out.filePath("signin-narrow-" + look + ".png"));
        root.resize(1280, 800);
        home->setGeometry(root.rect());
        h.signIn();
        h.sendEvent("ready");
        spin(std::chrono::milliseconds(300));
        shoot(root, out.filePath("home-" + look + ".png"));
        root.resize(900, 800);
        home->setGeometry(root.rect());
        shoot(root, out.filePath("home-900-" + look + ".png"));
        root.resize(1280, 800);
        home->setGeometry(root.rect());
        if (home->sidebar()) {
            home->sidebar()->setStoriesOpen(true);
            spin(std::chrono::milliseconds(300));
            home->sidebar()->grab().save(out.filePath("sidebar-" + look + ".png"));
        }
    }
    return 0;
}
