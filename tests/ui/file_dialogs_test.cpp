/*
 * Drives the save and open dialogs as a user would and checks what their coroutines answer. Each
 * block starts a chooser without waiting for it, finds the dialog among the children of the test
 * window, ends it in one particular way and then waits for the coroutine to finish. Saving must
 * give the full path; cancelling or destroying the dialog must give no path and still end the
 * wait.
 */
#include "test_support.h"
#include "ui/kit/file_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        window_.resize(800, 600);
        window_.show();
    }
    // The dialog is looked up afresh at each poll because the chooser may create it later. After a
    // timeout the result can be null, which callers check.
    QFileDialog *shownDialog() {
        QFileDialog *found = nullptr;
        test::waitUntil([&] {
            found = window_.findChild<QFileDialog *>();
            return found && found->isVisible();
        });
        return found;
    }
    // ASSERT macros need a function returning void, and a failure here leaves just this helper,
    // not the test that called it.
    static void press(QFileDialog *dialog, QDialogButtonBox::StandardButton which) {
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        ASSERT_NE(buttons, nullptr);
        QPushButton *button = buttons->button(which);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    test::TempDir tmp_;
    QWidget window_;
};

} // namespace

// Pressed as a user presses them: the answer arrives, and every way out ends the wait.
TEST_F(FileDialogs, SaveAnswersThePlaceAndEveryOtherEndAnswersNothing) {
    {
        auto state = test::start(chooseSaveFile(&window_, QStringLiteral("clip.webm")));
        QFileDialog *dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(tmp_.path());
        dialog->findChild<QLineEdit *>()->setText(QStringLiteral("clip.webm"));
        press(dialog, QDialogButtonBox::Save);
        ASSERT_TRUE(test::waitUntil([&] { return state->done; }, 5s));
        // Two levels of optional: the outer one says that the coroutine delivered a result, the
        // inner one that a place was chosen.
        ASSERT_TRUE(state->value.has_value() && state->value->has_value());
        EXPECT_EQ(**state->value, tmp_.file(QStringLiteral("clip.webm")));
    }
    {
        auto state = test::start(chooseSaveFile(&window_, QStringLiteral("clip.webm")));
        QFileDialog *dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        press(dialog, QDialogButtonBox::Cancel);
        ASSERT_TRUE(test::waitUntil([&] { return state->done; }, 5s));
        EXPECT_FALSE(state->value && state->value->has_value());
    }
    {
        auto state = test::start(chooseOpenFile(&window_));
        QFileDialog *dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->directory().absolutePath(), QDir::homePath());
        // No button is pressed and the dialog is simply gone, so the wait must not depend on an
        // answer from it.
        delete dialog; // the window went, say
        ASSERT_TRUE(test::waitUntil([&] { return state->done; }, 5s));
        EXPECT_FALSE(state->value && state->value->has_value());
    }
}
