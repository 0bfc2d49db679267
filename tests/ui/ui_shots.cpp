// Saves screenshots of the main screens (offscreen) for a look by eye:
//   pevra_ui_shots <dir>
// Each state at 1280 and 700 wide (and 900, the narrow sidebar), in both looks.
#include "shots_support.h"
#include "ui/kit/design.h"
#include "ui/home/home.h"

#include "core/emoji/web_emoji_catalog.h"
#include "ui_harness.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>

using namespace pevra;
using namespace pevra::test;

namespace {

// Keeps a reference to the window and a plain pointer to the home, so it must not outlive the
// block that owns them.
struct Shooter {
    QWidget &root;
    PevraHome *home;
    QDir out;
    QString look;

    void size(int width) {
        root.resize(width, 800);
        // The home is placed by hand at each resize, because no layout ties it to the window.
        home->setGeometry(root.rect());
    }
    void shoot(const QString &name, QList<int> widths = {1280, 700}) {
        for (int width : widths) {
            size(width);
            // Gives the layout time to settle at the new width. A picture is named by state, width
            // and look, as in home-900-dark.png.
            spin(std::chrono::milliseconds(250));
            root.grab().save(out.filePath(QStringLiteral("%1-%2-%3.png").arg(name).arg(width).arg(look)));
        }
        // Back to the wide size, so the next state starts from the same width whatever was shot
        // last.
        size(1280);
    }
};

QJsonArray manyChats(UiHarness &h) {
    const QStringList names = {"Борис Петров", "Вера", "Команда проекта", "дизайн-чат", "👨‍👩‍👧 Семья", "Глеб",
                               "Дарья Кузнецова", "Егор", "Жанна", "Зоя"};
    const QList<QColor> photos = {QColor(0xE0, 0x6C, 0x3C), QColor(0x3C, 0x9E, 0xE0), QColor(0x7A, 0xC9, 0x43)};
    QJsonArray chats;
    for (int i = 0; i < 60; ++i) {
        // Every fourth chat has unread messages, with growing counts: 1 at i = 0, 5 at i = 4, 57
        // at i = 56. The first two are pinned.
        QJsonObject extra{{"unread", i % 4 == 0 ? i + 1 : 0}, {"pinned", i < 2}};
        if (i == 2)
            extra.insert("group", QJsonObject{{"id", "g"}});
        if (i == 3)
            extra.insert("secret", true);
        if (i == 1)
            extra.insert("last_kind", "voice");
        // Ids start at 2, as 1 is the harness's own user. The ten names repeat, so i = 10 is again
        // the first name but with id 12.
        QJsonObject peer = person(QString::number(i + 2), names[i % names.size()], i, i % 3 == 0);
        if (i % 5 == 0) {
            // Every fifth person has one of three shared photos: i = 0 gives photo-0, 5 gives
            // photo-2, 10 gives photo-1. The same key goes into the harness's media, or the avatar
            // request would find no picture.
            const QString media = QStringLiteral("photo-%1").arg(i % 3);
            peer.insert("avatar_id", media);
            h.media.insert(media, UiHarness::photo(photos[i % 3]));
        }
        chats.append(chat(QString::number(10 + i), peer, extra));
    }
    return chats;
}

} // namespace

int main(int argc, char **argv) {
    // Must come before QApplication, whose constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = pevra::test::prepareShots(argc, argv);

    for (bool light : {true, false}) {
        const QString look = light ? "light" : "dark";
        {
            UiHarness h;
            h.chats = manyChats(h);
            QJsonObject boris = person("2", "Борис Петров", 1);
            // photo-0 exists only because manyChats() has already put it into the media.
            boris.insert("avatar_id", "photo-0");
            h.stories = QJsonArray{QJsonObject{{"owner", boris}}, QJsonObject{{"owner", person("3", "Вера", 2)}}};
            // Declared after the harness, so the window and the home inside it are destroyed while
            // the controller is still alive.
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            auto *home = new PevraHome(h.controller.get(), light, {}, {}, nullptr, &root);
            Shooter s{root, home, out, look};
            s.size(1280);
            root.show();
            // Nothing is saved in the store yet, so the start ends at the sign-in screen.
            h.boot();
            s.shoot("signin");
            // Validation messages and the code field below the fields.
            if (auto *button = home->findChild<QPushButton *>("sign-in"))
                button->click();
            if (auto *twoStep = home->findChild<QPushButton *>("two-step"))
                twoStep->click();
            s.shoot("signin-errors");
            // Goes through the controller, not the form, so the clicks above do not matter to it.
            // It also waits for the stream, so the event below is not dropped.
            h.signIn();
            h.sendEvent("ready");
            spin(std::chrono::milliseconds(300));
            s.shoot("home", {1280, 900, 700});
            // Without a sidebar its pictures are skipped and the run goes on.
            if (home->sidebar()) {
                home->sidebar()->setStoriesOpen(true);
                spin(std::chrono::milliseconds(300));
                s.shoot("home-stories", {1280, 900, 700});
                home->sidebar()->setStoriesOpen(false);
                spin(std::chrono::milliseconds(300));
                s.size(700);
                spin(std::chrono::milliseconds(100));
                home->sidebar()->openChatMenu(h.controller->chats().first());
                spin(std::chrono::milliseconds(300));
                // Saved directly, because shoot() would resize the window under the open menu.
                root.grab().save(out.filePath("chat-menu-700-" + look + ".png"));
            }
        }
        {
            // A start with a saved session while the server is unreachable: the start waits.
            UiHarness h;
            h.signIn();
            // The old controller is settled first: replacing the client below destroys the one it
            // still points to.
            disposeAndSettle(*h.controller);
            // Closing without an answer gives the client a network failure and not an HTTP status.
            h.server->route("GET", "/api/me", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { ex->close(); });
            // The new client and controller take over the same session and account state, as a
            // restarted program would.
            h.api = std::make_unique<PevraApi>(&h.session, h.server->baseUrl());
            h.controller = std::make_unique<PevraController>(h.api.get(), &h.accountState);
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            auto *home = new PevraHome(h.controller.get(), light, {}, {}, nullptr, &root);
            Shooter s{root, home, out, look};
            s.size(1280);
            root.show();
            // Returns once the wait gives up, even though the start is still pending, and that
            // state is the one pictured.
            h.boot();
            s.shoot("boot-unreachable");
        }
        {
            // A short list: no scrollbar.
            UiHarness h;
            // Filled before the sign-in, which loads the list. Chat 11 is a minute newer than chat
            // 10.
            h.chats = QJsonArray{chat("10", person("2", "Борис")), chat("11", person("3", "Вера"))};
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            auto *home = new PevraHome(h.controller.get(), light, {}, {}, nullptr, &root);
            Shooter s{root, home, out, look};
            s.size(1280);
            root.show();
            h.boot();
            h.signIn();
            spin(std::chrono::milliseconds(300));
            s.shoot("home-short");
        }
    }
    return 0;
}
