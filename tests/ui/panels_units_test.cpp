// The pure rules of the side panels: which settings rows show, the sheet's width, tones, the
// invitation link, the people filter, call subtitles and the profile editor's limits.

#include "core/api/api_error.h"
#include "ui/about/join_link.h"
#include "ui/kit/design.h"
#include "ui/panels/contact_status.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/people_panel.h"
#include "ui/panels/profile_editor.h"
#include "ui/panels/profile_panel.h"
#include "ui/panels/settings_panel.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;

namespace {

QStringList keys(const QList<SettingsRowSpec> &rows) {
    QStringList out;
    for (const auto &r : rows)
        out << r.key;
    return out;
}

const QStringList kAlways = {"photo",   "appearance", "notifications", "edit-profile",
                             "blocked", "join",       "about",         "logout"};

TEST(SettingsRows, ShownForEachCombinationOfHooks) {
    const auto noop = [] {};
    PanelScreens all;
    all.showPrivacy = noop;
    all.approveDeviceLogin = noop;
    all.showDevices = noop;
    all.showStickerManager = noop;
    all.openStories = [](QString, bool) {};
    all.showAccountSecurity = noop;
    all.showMessageSearch = noop;
    all.composeStory = noop;
    all.showHiddenStories = noop;
    const QStringList everything = {"photo",        "privacy",       "device-login",  "devices",
                                    "appearance",   "stickers",      "notifications", "my-stories",
                                    "edit-profile", "security",      "blocked",       "search",
                                    "join",         "publish-story", "story-archive", "hidden-stories",
                                    "tray",         "updates",       "about",         "logout"};
    PanelScreens searchOnly;
    searchOnly.showMessageSearch = noop;
    const struct {
        const char *name;
        PanelScreens screens;
        bool tray, updates;
        QStringList expected;
    } cases[] = {
        {"nothing set", {}, false, false, kAlways},
        {"tray",
         {},
         true,
         false,
         {"photo", "appearance", "notifications", "edit-profile", "blocked", "join", "tray", "about",
          "logout"}},
        {"updates",
         {},
         false,
         true,
         {"photo", "appearance", "notifications", "edit-profile", "blocked", "join", "updates", "about",
          "logout"}},
        {"search only",
         searchOnly,
         false,
         false,
         {"photo", "appearance", "notifications", "edit-profile", "blocked", "search", "join", "about",
          "logout"}},
        {"everything", all, true, true, everything},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<SettingsRowSpec> rows = settingsRows(c.screens, c.tray, c.updates);
        EXPECT_EQ(keys(rows), c.expected);
        // Groups only ever grow along the list; updates sit above "О приложении" in group 8.
        for (int i = 1; i < rows.size(); ++i)
            EXPECT_LE(rows[i - 1].group, rows[i].group);
    }
    const QList<SettingsRowSpec> rows = settingsRows(all, true, true);
    EXPECT_EQ(rows[keys(rows).indexOf("updates")].group, 8);
    EXPECT_EQ(rows[keys(rows).indexOf("about")].group, 8);
    EXPECT_EQ(rows[keys(rows).indexOf("tray")].group, 7);
    EXPECT_EQ(rows[keys(rows).indexOf("logout")].title, QStringLiteral("Выйти из аккаунта"));
}

TEST(PanelFrame, FullWidthBelow761ElseA400SheetAtTheRightEdge) {
    EXPECT_EQ(panelWidth(760), 760);
    EXPECT_EQ(panelWidth(761), 400);
    EXPECT_EQ(panelWidth(1280), 400);
    for (int width : {760, 761, 1280}) {
        SCOPED_TRACE(width);
        QWidget root;
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(true));
        root.resize(width, 700);
        root.show();
        QPointer<PanelFrame> frame =
            panel(&root, QStringLiteral("Настройки"), new QLabel(QStringLiteral("x")));
        QTest::qWait(5);
        const int expected = width < 761 ? width : 400;
        EXPECT_EQ(frame->panel()->geometry(), QRect(width - expected, 0, expected, 700));
        // The window narrows past the line: the sheet follows.
        root.resize(700, 700);
        QTest::qWait(5);
        EXPECT_EQ(frame->panel()->geometry(), QRect(0, 0, 700, 700));
        // "Назад" closes it.
        frame->findChild<GButton *>(QStringLiteral("panel-back"))->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(frame);
    }
}

TEST(SettingsRowsLook, TonesDividersChevronAndValue) {
    const struct {
        const char *tone;
        QRgb colour;
    } tones[] = {{"blue", 0xFF008CFF},   {"purple", 0xFF7950FF}, {"green", 0xFF28DC62},
                 {"yellow", 0xFFFFAB00}, {"red", 0xFFFF3B4B},    {"gray", 0xFFA8A8B4},
                 {"cyan", 0xFF00BDE5},   {"pink", 0xFF7950FF},   {"", 0xFF7950FF}};
    for (const auto &t : tones)
        EXPECT_EQ(toneColor(QString::fromLatin1(t.tone)), t.colour) << t.tone;

    QWidget root;
    auto *one = new SettingsGroup({new SettingsRow("sun", "A", "blue")}, &root);
    auto *three = new SettingsGroup({new SettingsRow("sun", "A", "blue"), new SettingsRow("sun", "B", "blue"),
                                     new SettingsRow("sun", "C", "blue")},
                                    &root);
    EXPECT_EQ(one->dividers(), 0);
    EXPECT_EQ(three->dividers(), 2);

    int taps = 0;
    auto *plain = new SettingsRow(
        "sun", "Оформление", "nope", "Тёмное", [&] { ++taps; }, nullptr, &root);
    auto *switched = new SettingsRow("monitor", "Трей", "blue", {}, {}, new ModelSwitch(true, {}), &root);
    EXPECT_TRUE(plain->hasChevron());
    EXPECT_EQ(plain->value(), QStringLiteral("Тёмное"));
    EXPECT_EQ(plain->tile()->fill(), QColor::fromRgba(0xFF7950FF).darker(108));
    EXPECT_FALSE(switched->hasChevron());
    EXPECT_NE(switched->findChild<ModelSwitch *>(), nullptr);
    plain->tap();
    switched->tap(); // no tap action: nothing happens
    EXPECT_EQ(taps, 1);
}

TEST(ModelSwitch, ShowsTheModelNotTheClick) {
    QList<bool> asked;
    ModelSwitch toggle(false, [&](bool v) { asked << v; });
    toggle.resize(toggle.sizeHint());
    QTest::mouseClick(&toggle, Qt::LeftButton);
    // Asked for true, but the model did not change (cancel or failure): still off.
    EXPECT_EQ(asked, QList<bool>{true});
    EXPECT_FALSE(toggle.value());
    toggle.setValue(true);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(asked, (QList<bool>{true, false}));
    EXPECT_TRUE(toggle.value());
}

TEST(JoinLink, TokenOnlyFromAnAnchoredValueOnTheSameOrigin) {
    const QUrl base(QStringLiteral("http://127.0.0.1:8470"));
    const QString t16(16, u'a');
    const QString t100 = QString(99, u'B') + u'-';
    const QString own = QStringLiteral("Введите ссылку-приглашение вашего сервера ПЕВРА");
    const QString bad = QStringLiteral("Некорректное приглашение");
    const struct {
        QString link;
        QString token; // empty: refused
        QString error;
    } cases[] = {
        {"http://127.0.0.1:8470/?join=" + t16, t16, {}},
        {"  http://127.0.0.1:8470/?join=" + t16 + "\n ", t16, {}},
        {"http://127.0.0.1:8470/chat?x=1&join=" + t100, t100, {}},
        {"HTTP://127.0.0.1:8470/?join=abc_DEF-0123456789", "abc_DEF-0123456789", {}},
        {t16, {}, own}, // a bare token is no address
        {"просто текст", {}, own},
        {"http://127.0.0.1:8471/?join=" + t16, {}, own},  // another port
        {"http://localhost:8470/?join=" + t16, {}, own},  // another host
        {"https://127.0.0.1:8470/?join=" + t16, {}, own}, // another scheme
        {"ftp://127.0.0.1:8470/?join=" + t16, {}, own},
        {"http://user:pw@127.0.0.1:8470/?join=" + t16, {}, own}, // user information
        {"http://127.0.0.1:8470@evil.example/?join=" + t16, {}, own},
        {"http://127.0.0.1:8470/?join=" + QString(15, u'a'), {}, bad},
        {"http://127.0.0.1:8470/?join=" + QString(101, u'a'), {}, bad},
        {"http://127.0.0.1:8470/?join=" + t16 + "%0A", {}, bad}, // a decoded newline after a valid token
        {"http://127.0.0.1:8470/?join=" + t16 + "%21", {}, bad},
        {"http://127.0.0.1:8470/?join=aaaaaaaa.aaaaaaaa", {}, bad},
        {"http://127.0.0.1:8470/?invite=" + t16, {}, bad},
        {"http://127.0.0.1:8470/", {}, bad},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        try {
            EXPECT_EQ(invitationToken(c.link, base), c.token);
            EXPECT_FALSE(c.token.isEmpty());
        } catch (const ApiError &e) {
            EXPECT_TRUE(c.token.isEmpty());
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // The default port of the scheme counts as the same origin.
    EXPECT_EQ(invitationToken("http://example.org:80/?join=" + t16, QUrl("http://example.org")), t16);
}

TEST(PeopleFilter, ContactsByNameAndLoginInAnyCaseSearchAsAnswered) {
    const QList<Person> people = {Person(QJsonObject{{"id", "1"}, {"name", "Анна"}, {"username", "anna"}}),
                                  Person(QJsonObject{{"id", "2"}, {"name", "Борис"}, {"username", "ANton"}}),
                                  Person(QJsonObject{{"id", "3"}, {"name", "Вера"}, {"username", "vera"}})};
    const auto ids = [](const QList<Person> &list) {
        QStringList out;
        for (const Person &p : list)
            out << p.id();
        return out;
    };
    const struct {
        QString query;
        bool contactsOnly;
        QStringList expected;
    } cases[] = {
        {"Ан", true, {"1"}},      {"ан", true, {"1"}},
        {"an", true, {"1", "2"}}, {"", true, {"1", "2", "3"}},
        {"а b", true, {}},        {"Анна anna", true, {"1"}},
        {" ан", true, {}},        {"zzz", false, {"1", "2", "3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(ids(visiblePeople(people, c.query, c.contactsOnly)), c.expected);
    }
}

TEST(CallHistory, SubtitleAndPhone) {
    const struct {
        QJsonObject entry;
        QString subtitle;
    } cases[] = {
        {{{"outgoing", true}, {"duration", 0}}, "↗ Исходящий · Без соединения"},
        {{{"outgoing", false}, {"duration", 75}}, "↙ Входящий · 1:15"},
        {{{"outgoing", 1}, {"duration", 3600}}, "↗ Исходящий · 60:00"},
        {{{"duration", 605.9}}, "↙ Входящий · 10:05"},
        {{{"outgoing", "true"}, {"duration", "x"}}, "↙ Входящий · Без соединения"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(callSubtitle(c.entry), c.subtitle);
    EXPECT_EQ(phoneText(Person(QJsonObject{{"phone", 79001234567.0}})), QStringLiteral("79001234567"));
    EXPECT_EQ(phoneText(Person(QJsonObject{{"phone", "+7 900"}})), QStringLiteral("+7 900"));
    EXPECT_EQ(phoneText(Person(QJsonObject{})), QString());
}

TEST(ProfileEditor, PhotoLimitAndTheSavedChanges) {
    EXPECT_NO_THROW(checkPhotoSize(5 * 1024 * 1024));
    try {
        checkPhotoSize(5 * 1024 * 1024 + 1);
        ADD_FAILURE() << "one byte over 5 MiB was accepted";
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.message(), QStringLiteral("Фото должно быть меньше 5 МБ"));
    }
    const QJsonObject changes = profileChanges("  Анна  ", " занята ", " о себе\n", {});
    EXPECT_EQ(changes.value("name"), QJsonValue("Анна"));
    EXPECT_EQ(changes.value("status"), QJsonValue(" занята "));
    EXPECT_EQ(changes.value("bio"), QJsonValue(" о себе\n"));
    EXPECT_TRUE(changes.value("avatar_id").isNull());
    EXPECT_EQ(profileChanges("a", "", "", "m1").value("avatar_id"), QJsonValue("m1"));
    EXPECT_EQ(pictureType("/x/Photo.JPG"), QStringLiteral("image/jpeg"));
    EXPECT_EQ(pictureType("a.webp"), QStringLiteral("image/webp"));
}

TEST(Graphemes, LimitsCountWhatTheUserSees) {
    const QString family = QStringLiteral("👨‍👩‍👧");
    EXPECT_EQ(graphemeCount(family), 1);
    EXPECT_EQ(graphemeCount(QStringLiteral("е\u0301ж")), 2);
    QLineEdit field;
    limitGraphemes(&field, PeoplePanel::kGroupTitleMax);
    field.setText(family.repeated(80));
    EXPECT_EQ(field.text(), family.repeated(80)); // 80 families are 80 characters, not 400 units
    field.setText(family.repeated(81));
    EXPECT_EQ(field.text(), family.repeated(80));
    field.setText(QString(81, u'я'));
    EXPECT_EQ(field.text(), QString(80, u'я'));
}

} // namespace

namespace {

TEST(ContactPath, IdsAreOnePercentEncodedSegment) {
    const struct {
        QString id, path;
    } cases[] = {
        {"u-1_A", "/api/contacts/u-1_A"},
        {"a/b", "/api/contacts/a%2Fb"},
        {"x?y#z", "/api/contacts/x%3Fy%23z"},
        {"..", "/api/contacts/%2E%2E"},
        {"имя пробел", "/api/contacts/%D0%B8%D0%BC%D1%8F%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(contactPath(c.id), c.path) << c.id.toStdString();
}

} // namespace

namespace {

TEST(PanelDialogs, ConfirmationsAndFormsAreAsTallAsTheirContentOnceShown) {
    QWidget root;
    root.setObjectName(QStringLiteral("pevraApplication"));
    applyTheme(&root, pevraTheme(false));
    root.resize(900, 700);
    root.show();
    confirm(&root, QStringLiteral("Выйти из ПЕВРА?"),
            QStringLiteral("Черновики этого приложения будут очищены."), QStringLiteral("Выйти"), {});
    auto *tall = new QLabel(QStringLiteral("x"));
    tall->setMinimumHeight(300);
    auto *form = new FormDialog(&root, QStringLiteral("Новая группа"), tall);
    form->addButton(QStringLiteral("create"), QStringLiteral("Создать"), true, {});
    QTest::qWait(20);
    auto *dialog = root.findChild<ModalLayer *>(QStringLiteral("confirm-dialog"));
    ASSERT_NE(dialog, nullptr);
    const QLabel *text = dialog->findChild<QLabel *>(QStringLiteral("confirm-text"));
    EXPECT_TRUE(dialog->panel()->geometry().contains(text->geometry().translated(dialog->panel()->pos())));
    EXPECT_GT(dialog->panel()->height(), 100);
    EXPECT_GT(form->panel()->height(), 300 + 60);
}

} // namespace
