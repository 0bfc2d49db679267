// Screenshots of the first-hour screens in both looks at 1280 and 700 wide, for a look by eye
// (not a test): first_hour_shots <dir>, or under Xvfb: tests/support/on_x11.sh first_hour_shots <dir>

#include "ui/about/about_dialog.h"
#include "ui/account/account_security.h"
#include "ui/account/devices_privacy.h"
#include "ui/conversation/message_menu.h"
#include "ui/home/sidebar.h"
#include "ui/kit/async.h"
#include "ui/panels/panels.h"
#include "ui/panels/profile_editor.h"
#include "ui/panels/profile_panel.h"
#include "ui/search/message_search.h"

#include "../shots_support.h"
#include "first_hour_scenes.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// Waits 150 ms before grabbing, so that layouts and repaints caused by the steps just before are
// in the picture. The name, look and width together keep the shots of the four passes apart:
// "about" in the light look at 700 becomes about-light-700.png.
void save(QWidget &root, const QDir &out, const QString &name, bool light, int width) {
    spin(150ms);
    root.grab().save(out.filePath(QStringLiteral("%1-%2-%3.png").arg(name, light ? "light" : "dark").arg(width)));
}

// Only direct children of the root are collected. A layer stacked inside another is destroyed with
// its parent, so listing it too would delete it twice. The deletion is immediate, and the next
// screen opens over an empty window.
void closeLayers(QWidget &root) {
    qDeleteAll(root.findChildren<ModalLayer *>(QString(), Qt::FindDirectChildrenOnly));
    spin(20ms);
}

// The search dialog over canned answers: two pages, one result with a line break.
MessageSearchServices cannedSearch() {
    MessageSearchServices s;
    // The page is chosen by the path alone. Without "before=" the ids run from 60 down to 31 and
    // hasMore is true; with it they run from 30 down to 1 and hasMore is false, so the second page
    // ends the list.
    s.request = [](QString path) -> QCoro::Task<QJsonObject> {
        QJsonArray found;
        const qint64 top = path.contains(QLatin1String("before=")) ? 30 : 60;
        for (qint64 id = top; id > top - 30; --id)
            found.append(message(id, id == 60 ? QStringLiteral("Первая строка кириллицы\nи вторая строка")
                                              : QStringLiteral("Строка кириллицы %1").arg(id)));
        co_return QJsonObject{{"messages", found}, {"hasMore", top == 60}};
    };
    return s;
}

} // namespace

int main(int argc, char **argv) {
    // Offscreen unless a display was chosen (tests/support/on_x11.sh picks an Xvfb).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // has to be set before this line.
    QApplication app(argc, argv);
    const QDir out = prepareShots(argc, argv);
    TempDir files;
    const QString big = files.file("big.png");
    {
        // Exactly one byte over 5 MiB, 5242881 bytes. The block ends the life of the QFile, which
        // closes it and writes out what was buffered before the profile editor is given the path.
        QFile f(big);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(5 * 1024 * 1024 + 1, 'x'));
    }

    // Each pass builds its windows and harnesses anew, so no scroll position, open layer or theme
    // is carried from one look or width to the next.
    for (const int width : {1280, 700}) {
        for (const bool light : {true, false}) {
            // The composer after the look was switched to this one.
            {
                // Starts in the opposite look, so that the theme applied next is a real change and
                // the shot shows widgets that had to follow it.
                ChatWindow w(!light, width);
                applyTheme(&w.root, pevraTheme(light));
                save(w.root, out, "composer-switched", light, width);
                // The jump into history.
                await(w.h.controller->jumpToMessage(*w.h.controller->selected(), 20));
                save(w.root, out, "history-jump", light, width);
                // The callback for a choice does nothing, because the menu is only photographed
                // and then removed with its layer.
                openMessageMenu(&w.root, menu::entries(Message(message(20, "x")), *w.h.controller->selected(), "1", {}),
                                nullptr, [](const QString &) {});
                save(w.root, out, "message-menu", light, width);
                closeLayers(w.root);

                // The dialog's task is started and not awaited, so that the code below can type
                // into it and page through it while it is open.
                detach(showMessageSearch(&w.root, w.h.controller.get(), std::nullopt, cannedSearch()));
                spin(50ms);
                if (auto *s = w.root.findChild<MessageSearch *>()) {
                    s->queryField()->setText(QStringLiteral("кириллицы"));
                    QTest::keyClick(s->queryField(), Qt::Key_Return);
                    // Both conditions are needed: just after Return the dialog might not be
                    // loading yet, and then only the missing results tell that the answer is still
                    // to come.
                    waitUntil([&] { return !s->loading() && !s->results().isEmpty(); });
                    save(w.root, out, "search", light, width);
                    auto *list = s->findChild<QScrollArea *>(QStringLiteral("search-results"));
                    QPushButton *more = nullptr;
                    // Every try scrolls to the end again, since the maximum grows as rows are laid
                    // out, and looks the button up afresh. If 2 seconds pass without finding one,
                    // the pointer stays null and the second page is skipped.
                    waitUntil([&] {
                        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
                        more = s->findChild<QPushButton *>(QStringLiteral("search-more"));
                        return more && more->isVisibleTo(s);
                    }, 2s);
                    if (more) {
                        // A widget gets the keyboard focus only in the active window, so the
                        // window is activated before the button takes the focus and is clicked.
                        w.root.activateWindow();
                        QApplication::setActiveWindow(&w.root);
                        more->setFocus();
                        more->click();
                        waitUntil([&] { return !s->loading(); });
                        save(w.root, out, "search-more", light, width);
                    }
                }
                closeLayers(w.root);

                // A group's profile, then the person's.
                PanelContext context;
                context.controller = w.h.controller.get();
                // Starts as an ordinary person object; the "group" entry inserted next, with its
                // count and role, is what sets it apart as a group.
                QJsonObject group = person("10", "Клуб");
                group.insert("group", QJsonObject{{"count", 3}, {"role", "member"}});
                showProfile(&w.root, context, Person(group));
                save(w.root, out, "profile-group", light, width);
                closeLayers(w.root);

                // Takes the place of a file chooser: it hands over the oversized file at once, so
                // no system dialog has to be answered. The click on the photo button below sets it
                // off.
                editProfile(&w.root, w.h.controller.get(), nullptr, [big](std::function<void(QString)> chosen) { chosen(big); });
                spin(50ms);
                if (auto *photo = w.root.findChild<QPushButton *>(QStringLiteral("editor-photo"))) photo->click();
                save(w.root, out, "profile-editor-error", light, width);
                closeLayers(w.root);

                showPevraAbout(&w.root, w.h.controller.get());
                save(w.root, out, "about", light, width);
                closeLayers(w.root);
            }

            // Devices, privacy and security over scripted answers.
            {
                UiHarness h;
                // One device is marked current and the other is not, so the list is shown with
                // both kinds of entry.
                h.server->route("GET", "/api/devices", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                    ex->respondJson(200, {{"devices", QJsonArray{QJsonObject{{"id", "a"}, {"label", "Этот ноутбук"}, {"current", true}},
                                                                 QJsonObject{{"id", "b"}, {"label", "Телефон"}, {"created_at", 1'700'000'000'000.0}}}}});
                });
                h.server->route("GET", "/api/privacy", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                    ex->respondJson(200, {{"privacy", QJsonObject{{"calls", QJsonObject{{"mode", "nobody"}}}}}});
                });
                h.server->route("GET", "/api/account/security", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                    ex->respondJson(200, {{"totp", false}, {"recovery_remaining", 8}});
                });
                // The routes above are registered before booting and signing in, so that they are
                // in place for whatever is requested from then on.
                h.boot();
                h.signIn();
                // Declared after the harness and therefore destroyed before it, so the screens go
                // while the controller they were given still exists.
                QWidget root;
                root.setObjectName(QStringLiteral("pevraApplication"));
                applyTheme(&root, pevraTheme(light));
                root.setAutoFillBackground(true);
                root.resize(width, 760);
                root.show();
                detach(showDevices(&root, h.controller.get()));
                save(root, out, "devices", light, width);
                closeLayers(root);
                detach(showPrivacy(&root, h.controller.get()));
                save(root, out, "privacy", light, width);
                closeLayers(root);
                showAccountSecurity(&root, h.controller.get());
                save(root, out, "security", light, width);
                closeLayers(root);

                // This list is set after sign-in, so the refresh is awaited to bring it to the
                // controller before the sidebar is built.
                h.chats = QJsonArray{chat("100", person("2", "Борис"))};
                await(h.controller->refreshChats());
                auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, nullptr, &root);
                sidebar->setGeometry(0, 0, 285, root.height());
                sidebar->show();
                spin(50ms);
                // The order matters: the tab is chosen first and the right chevron clicked
                // afterwards, so the shot shows the strip after both.
                if (auto *tab = sidebar->findChild<QPushButton *>(QStringLiteral("filter-personal"))) QTest::mouseClick(tab, Qt::LeftButton);
                if (auto *right = sidebar->findChild<QAbstractButton *>(QStringLiteral("filter-more-right")))
                    QTest::mouseClick(right, Qt::LeftButton, {}, right->rect().center());
                save(root, out, "sidebar-filters", light, width);
                delete sidebar;
            }
        }
    }
    return 0;
}
