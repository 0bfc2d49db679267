/*
 * Exercises the modal layers of the UI kit on real widgets: which widget hosts a layer, how a
 * dialog or sheet gives its answer and goes away, and whether a panel fits its content. Most tests
 * open a layer over the root of a fresh Window, drive it with clicks or keys, and collect the
 * answers through a callback into a list. Closing relies on deferred deletion, so the tests send
 * those events by hand before they look at the result. The panel tests instead run the event loop
 * a fixed number of turns and then measure.
 */
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace pevra;

namespace {

// The root is shown before a layer is built on it: isVisible() is true only when all ancestors are
// shown, and the panel tests depend on that.
struct Window {
    QWidget root;
    Window() {
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(true));
        root.resize(800, 600);
        root.show();
    }
};

TEST(Layers, OpenOverTheApplicationRootWhateverTheAnchor) {
    QWidget outer;
    auto *app = new QWidget(&outer);
    app->setObjectName(QStringLiteral("pevraApplication"));
    // deep sits two levels below app, and app is itself a child of outer. The host must therefore
    // be found by climbing to the named widget; taking the direct parent or the top-level window
    // would give another answer.
    auto *deep = new QWidget(new QWidget(app));
    EXPECT_EQ(layerHost(deep), app);
    // With no ancestor of that name, the top-level widget is the host.
    QWidget alone;
    auto *child = new QWidget(&alone);
    EXPECT_EQ(layerHost(child), &alone);
}

TEST(Layers, DialogAnswersWithTheButtonOrEmptyWhenDismissed) {
    enum class Close { button, escape, outside, lockedEscape };
    for (Close how : {Close::button, Close::escape, Close::outside, Close::lockedEscape}) {
        SCOPED_TRACE(int(how));
        Window w;
        QStringList answers;
        auto *dialog = new LayerDialog(&w.root, QStringLiteral("Удалить сообщение?"), new QLabel(QStringLiteral("x")),
                                       {{QStringLiteral("no"), QStringLiteral("Отмена")},
                                        {QStringLiteral("yes"), QStringLiteral("Удалить"), true}},
                                       [&](const QString &a) { answers << a; });
        // The QPointer turns null when the dialog is destroyed, which the raw pointer could not
        // show.
        QPointer<LayerDialog> alive(dialog);
        EXPECT_EQ(dialog->parentWidget(), &w.root);
        EXPECT_EQ(dialog->geometry(), w.root.rect());
        switch (how) {
        case Close::button:
            dialog->findChild<QPushButton *>(QStringLiteral("dialog-yes"))->click();
            break;
        case Close::escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        case Close::outside:
            // The dialog covers the whole root, so the corner point (3, 3) hits the dialog itself
            // and not its panel.
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
            break;
        case Close::lockedEscape:
            dialog->setLocked(true);
            QTest::keyClick(dialog, Qt::Key_Escape);
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
            break;
        }
        // deleteLater() only posts an event; without sending it here the closed dialog would still
        // exist at the check below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (how == Close::lockedEscape) {
            EXPECT_TRUE(alive);
            EXPECT_TRUE(answers.isEmpty());
            // The locked dialog is still open. It is deleted here because its callback refers to
            // answers, which is destroyed before the window that would otherwise delete the
            // dialog.
            delete dialog;
            continue;
        }
        EXPECT_FALSE(alive);
        // A dismissal gives a list with one empty string, not an empty list: Escape must yield
        // {""} and the button {"yes"}, so a missing or a doubled callback fails too.
        EXPECT_EQ(answers, QStringList{how == Close::button ? QStringLiteral("yes") : QString()});
    }
}

TEST(Layers, SheetChoosesOnceAndTheTopWidgetCanChoose) {
    Window w;
    QStringList choices;
    auto *top = new QPushButton(QStringLiteral("❤️"));
    auto *sheet = new BottomSheet(&w.root, {{QStringLiteral("copy"), QStringLiteral("copy"), QStringLiteral("Копировать")}},
                                  [&](const QString &c) { choices << c; }, top);
    // The sheet is the context object of the connection, so the lambda cannot run once the sheet
    // is destroyed.
    QObject::connect(top, &QPushButton::clicked, sheet, [sheet] { sheet->choose(QStringLiteral("react:❤️")); });
    top->click();
    top->click(); // the sheet is already closing
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(choices, QStringList{QStringLiteral("react:❤️")});
}

} // namespace

namespace {

TEST(Layers, SheetPanelHoldsEveryRowOnceTheyShow) {
    Window w;
    const QList<BottomSheet::Row> rows = {{QStringLiteral("a"), QStringLiteral("pin"), QStringLiteral("Первая")},
                                          {QStringLiteral("b"), QStringLiteral("pin"), QStringLiteral("Вторая")},
                                          {QStringLiteral("c"), QStringLiteral("pin"), QStringLiteral("Третья")}};
    auto *sheet = new BottomSheet(&w.root, rows, {});
    // Rows added to a shown panel appear a turn later; the panel must grow then.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    int needed = 0;
    for (const char *name : {"menu-a", "menu-b", "menu-c"}) {
        auto *row = sheet->findChild<QPushButton *>(QString::fromLatin1(name));
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->isVisible());
        // geometry() is in the coordinates of the row's parent, so comparing it with the panel's
        // own rect presumes that the rows are direct children of the panel.
        EXPECT_TRUE(sheet->panel()->rect().contains(row->geometry())) << name;
        needed += row->sizeHint().height();
    }
    // The sum of the row hints is a lower bound; margins and spacing may only add to it.
    EXPECT_GE(sheet->panel()->height(), needed);
    // QRect::bottom() is top + height - 1, so for the 600 high root both sides are 599.
    EXPECT_EQ(sheet->panel()->geometry().bottom(), w.root.rect().bottom());
    delete sheet;
}

// However busy the machine, a screen may be used after one turn of the loop: by then every panel
// holds what its builder put in it, whether the kit or the caller filled it.
TEST(Layers, PanelsHoldTheirContentAfterTheFirstTurn) {
    const auto tall = [] {
        auto *label = new QLabel(QStringLiteral("x"));
        label->setMinimumHeight(300);
        return label;
    };
    // The common return type lets one loop build a dialog filled by the kit and a bare layer
    // filled by the caller.
    const std::function<ModalLayer *(QWidget *)> builders[] = {
        [&](QWidget *root) {
            return new LayerDialog(root, QStringLiteral("Заголовок"), tall(),
                                   {{QStringLiteral("ok"), QStringLiteral("Понятно"), true}}, {});
        },
        [&](QWidget *root) {
            auto *layer = new ModalLayer(root, ModalLayer::Placement::bottom, 480);
            layer->panelLayout()->addWidget(new QLabel(QStringLiteral("Строка")));
            // A nested layout must count as well: its label becomes a child of the panel when the
            // row is added.
            auto *row = new QHBoxLayout;
            row->addWidget(tall());
            layer->panelLayout()->addLayout(row);
            return layer;
        },
    };
    for (const auto &build : builders) {
        Window w;
        ModalLayer *layer = build(&w.root);
        // One turn on purpose: more of them would hide a panel that grows late.
        QCoreApplication::processEvents();
        // The tall label alone needs 300, so the panel has to be higher to hold the rest as well.
        EXPECT_GT(layer->panel()->height(), 300);
        for (QLabel *label : layer->panel()->findChildren<QLabel *>()) {
            EXPECT_TRUE(label->isVisible()) << label->text().toStdString();
            EXPECT_TRUE(layer->panel()->rect().contains(label->geometry())) << label->text().toStdString();
        }
        delete layer;
    }
}

} // namespace
