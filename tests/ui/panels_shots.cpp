// Saves screenshots of the side panels (offscreen) for a look by eye, in both looks at 1280
// and 700 wide:   pevra_panel_shots <dir>
#include "shots_support.h"
#include "core/emoji/web_emoji_catalog.h"
#include "ui/about/about_dialog.h"
#include "ui/about/join_link.h"
#include "ui/home/home.h"
#include "ui/kit/design.h"
#include "ui/panels/contact_status.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/people_panel.h"
#include "ui/panels/profile_editor.h"
#include "ui/panels/profile_panel.h"
#include "ui/panels/settings_panel.h"
#include "ui_harness.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

using namespace pevra;
using namespace pevra::test;

namespace {

QByteArray facePng(QColor colour) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(255, 255, 255, 200));
    p.setPen(Qt::NoPen);
    // The head is a circle of radius 30 centred at (64, 50). The shoulders ellipse spans y from 84
    // to 164, so the image edge at 128 cuts off its lower part and leaves a bust.
    p.drawEllipse(QRectF(34, 20, 60, 60));
    p.drawEllipse(QRectF(14, 84, 100, 80));
    // Painting has to end before the image is encoded, since the painter would otherwise still be
    // active on it.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Removes the open dialogs between shots, so that one panel does not show through in the next
// picture. Only direct children of root are listed: a layer nested in another dies with its
// parent, and a recursive list would then hold a dangling pointer. findChildren returns its own
// list, so deleting while looping is fine.
void closeLayers(QWidget &root) {
    for (ModalLayer *layer : root.findChildren<ModalLayer *>(Qt::FindDirectChildrenOnly))
        delete layer;
    // Runs the event loop briefly so that events left over from the deletion are handled before
    // the next panel opens.
    spin(std::chrono::milliseconds(30));
}

} // namespace

int main(int argc, char **argv) {
    // Must be set before QApplication is constructed, because the platform plugin is chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Comes after QApplication, which takes argc by reference and strips the options Qt itself
    // understands.
    const QDir out = pevra::test::prepareShots(argc, argv);
    TempDir files;
    const QString photo = files.file("face.png");
    {
        // The inner scope closes the file, so its contents are flushed to disk before the profile
        // editor is handed the path.
        QFile f(photo);
        f.open(QIODevice::WriteOnly);
        f.write(facePng(QColor(0x3FA7F0)));
    }

    // Each look gets its own harness, server, controller and window. h is declared before root, so
    // the widgets that use the controller are destroyed before it.
    for (bool light : {true, false}) {
        UiHarness h;
        h.me = person("1", "Анна Смирнова", 3, true);
        h.me.insert("username", "anna");
        h.me.insert("status", "На связи после 18:00");
        h.me.insert("bio", "Дизайнер интерфейсов. Люблю горы и хороший кофе ☕");
        // Later code picks from this array by index: 0 Борис, 1 Вера, 2 Дарья, 3 Егор, 4 Глеб. The
        // last one is built by hand to have no username, and its last_seen is a double because the
        // value does not fit a 32-bit int.
        const QJsonArray people{
            person("2", "Борис Петров", 1, true), person("3", "Вера", 2),
            person("4", "Дарья Кузнецова", 4, true), person("5", "Егор", 5),
            QJsonObject{
                {"id", "6"}, {"name", "Глеб без логина"}, {"color", 6}, {"last_seen", 1'700'000'000'000.0}}};
        h.chats =
            QJsonArray{chat("10", person("2", "Борис Петров", 1, true)), chat("11", person("3", "Вера", 2))};
        h.server->route("GET", "/api/contacts", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"users", people}});
        });
        // The answer is fixed and ignores the request, so the server always offers Вера and Егор
        // whatever text is searched for.
        h.server->route("GET", "/api/users", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"users", QJsonArray{people[1], people[3]}}});
        });
        h.server->route("GET", "/api/blocked", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"users", QJsonArray{people[4], people[2]}}});
        });
        // The id returned here has to match the /api/media/m1 route below, which supplies the
        // picture for the uploaded photo.
        h.server->route("POST", "/api/uploads", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"id", "m1"}});
        });
        h.server->route("GET", "/api/media/m1", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respond(200, facePng(QColor(0x3FA7F0)), {{"Content-Type", "image/png"}});
        });
        // Call times are counted back from now in milliseconds: 3'600'000 is one hour, 90'000'000
        // is 25 hours and 900'000'000 is 250 hours, or ten days and ten hours. The history thus
        // spans recent and older calls on whatever day the program runs.
        const double t = double(QDateTime::currentMSecsSinceEpoch());
        h.server->route("GET", "/api/calls/history",
                        [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                            ex->respondJson(200, {{"calls", QJsonArray{QJsonObject{{"peer", people[0]},
                                                                                   {"outgoing", true},
                                                                                   {"duration", 0},
                                                                                   {"time", t - 3'600'000},
                                                                                   {"video", true},
                                                                                   {"chat", "10"}},
                                                                       QJsonObject{{"peer", people[1]},
                                                                                   {"outgoing", false},
                                                                                   {"duration", 754},
                                                                                   {"time", t - 90'000'000},
                                                                                   {"video", false},
                                                                                   {"chat", "11"}},
                                                                       QJsonObject{{"peer", people[3]},
                                                                                   {"outgoing", true},
                                                                                   {"duration", 61},
                                                                                   {"time", t - 900'000'000},
                                                                                   {"video", false},
                                                                                   {"chat", "12"}}}}});
                        });
        h.controller->setOnEnableNotifications([](bool) {});
        h.controller->setOnOpenSettings([] {});
        h.controller->setOnCloseToTray([](bool) {});
        h.controller->setOnCheckUpdates([] {});

        QWidget root;
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(light));
        HomeHooks hooks;
        PanelScreens screens;
        screens.showPrivacy = [] {};
        screens.showDevices = [] {};
        screens.openStories = [](QString, bool) {};
        // hooks must be filled before PevraHome is built, since it receives them in its
        // constructor.
        installPanels(hooks, h.controller.get(), {}, &root, screens);
        auto *home = new PevraHome(h.controller.get(), light, {}, hooks, nullptr, &root);
        root.resize(1280, 800);
        // No layout ties home to root, so its geometry is set by hand here and again after each
        // change of width.
        home->setGeometry(root.rect());
        root.show();
        h.boot();
        h.signIn();
        h.sendEvent("ready");
        // Gives the sign-in and the first requests time to finish. The own-profile shot below
        // dereferences controller->me(), so the user must be known by then.
        spin(std::chrono::milliseconds(300));
        PanelContext context{h.controller.get(), avatarImagesFor(h.controller.get(), &root), screens,
                             [](bool) {}};
        const QString look = light ? "light" : "dark";
        // Both widths share one signed-in session, so every step below has to leave the controller
        // as it found it.
        for (int width : {1280, 700}) {
            root.resize(width, 800);
            home->setGeometry(root.rect());
            spin(std::chrono::milliseconds(50));
            // Waits, then grabs root together with any layer lying over it. The two-argument arg()
            // fills %1 and %2 at once and the second call fills %3, giving for example
            // settings-light-1280.png. Panels that load data pass a longer wait than the default
            // 350 ms.
            const auto shoot = [&](const QString &name, int ms = 350) {
                spin(std::chrono::milliseconds(ms));
                root.grab().save(out.filePath(QStringLiteral("%1-%2-%3.png").arg(name, look).arg(width)));
            };
            auto *settingsFrame = showSettings(&root, context, light);
            shoot("settings");
            if (auto *scroll = settingsFrame->findChild<QScrollArea *>()) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                shoot("settings-end", 100);
            }
            auto *settings = settingsFrame->findChild<SettingsPanel *>();
            settings->activate("appearance");
            shoot("appearance");
            closeLayers(root);
            settingsFrame = showSettings(&root, context, light);
            // The notice belongs to the controller, not the panel, so it outlives closeLayers and
            // is cleared after the shot to keep it out of later ones.
            h.controller->setNotice(
                QStringLiteral("Не все системные функции доступны. Переписка продолжает работать."));
            settingsFrame->findChild<SettingsPanel *>()->activate("notifications");
            shoot("notifications");
            h.controller->setNotice(std::nullopt);
            closeLayers(root);

            showPeople(&root, context, false, QStringLiteral("а"));
            shoot("people-search", 600);
            closeLayers(root);
            auto *contacts = showPeople(&root, context, true, {});
            shoot("people-contacts", 500);
            contacts->findChild<PeoplePanel *>()->createGroup();
            spin(std::chrono::milliseconds(300));
            // The group form is looked up from root by object name, because it need not be inside
            // the contacts panel.
            if (auto *title = root.findChild<QLineEdit *>("group-title"))
                title->setText(QStringLiteral("Поход в горы 🏔"));
            const auto boxes = root.findChildren<QCheckBox *>("group-member");
            // Ticks every second box, so the picture has both states: with five members, boxes 0,
            // 2 and 4 are checked.
            for (int i = 0; i < boxes.size(); i += 2)
                boxes[i]->setChecked(true);
            shoot("new-group");
            closeLayers(root);

            showProfile(&root, context, *h.controller->me());
            shoot("profile-own");
            closeLayers(root);
            // The tags in the status make it visible whether the text is shown literally or as
            // markup. The phone number is a double because 79001234567 is beyond a 32-bit int.
            Person other(QJsonObject{{"id", "2"},
                                     {"name", "Борис Петров"},
                                     {"username", "boris"},
                                     {"color", 1},
                                     {"online", true},
                                     {"status", "<b>не жирный</b>"},
                                     {"bio", "Бегаю по утрам"},
                                     {"phone", 79001234567.0}});
            showProfile(&root, context, other);
            shoot("profile-other");
            closeLayers(root);

            showCallHistory(&root, context);
            shoot("calls", 500);
            closeLayers(root);

            // The last argument takes the place of a file chooser: it answers at once with the
            // prepared picture, so nothing waits for a user.
            editProfile(&root, h.controller.get(), context.images,
                        [&](std::function<void(QString)> answer) { answer(photo); });
            spin(std::chrono::milliseconds(100));
            if (auto *b = root.findChild<QPushButton *>("editor-photo")) b->click();
            // The longer wait leaves room for the upload and for fetching the picture back.
            shoot("profile-edit", 700);
            closeLayers(root);

            showBlockedPeople(&root, h.controller.get(), context.images);
            shoot("blocked", 500);
            closeLayers(root);

            showPevraAbout(&root, h.controller.get());
            spin(std::chrono::milliseconds(50));
            if (auto *t = root.findChild<QToolButton *>("build-info-toggle")) t->setChecked(true);
            shoot("about");
            closeLayers(root);

            joinGroupByLink(&root, h.controller.get());
            spin(std::chrono::milliseconds(50));
            // The link is typed in before the button is clicked, so that the click acts on a
            // filled field.
            if (auto *f = root.findChild<QLineEdit *>("join-link"))
                f->setText(QStringLiteral("https://example.org/?join=abcdefghijklmnop"));
            if (auto *b = root.findChild<QPushButton *>("dialog-join")) b->click();
            shoot("join");
            closeLayers(root);

            showCapability(&root);
            shoot("wallet");
            closeLayers(root);

            settingsFrame = showSettings(&root, context, light);
            // The question is photographed and its layer deleted without an answer, so the session
            // stays signed in for the next width.
            settingsFrame->findChild<SettingsPanel *>()->activate("logout");
            shoot("logout-confirm");
            closeLayers(root);
            // Reuses the hand-built person from the profile shot, and again the layer is dropped
            // without confirming.
            changeContactStatus(&root, h.controller.get(), other, true);
            shoot("block-confirm");
            closeLayers(root);
        }
    }
    return 0;
}
