// The account screens against the real server: registration with its recovery codes, recovery
// with a code (and the same code refused again), sign-in by QR code approved from a second
// client, and a secret chat started, accepted, compared, re-timed and closed.

#include "account_side.h"
#include "core/devicelogin/device_login.h"
#include "core/secret/secret_chats.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/account/account_entry.h"
#include "ui/account/device_login_screens.h"
#include "ui/account/form_kit.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/secret/secret_screens.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
// Has to match the password that signUp gives its accounts: the tests call signUp without one and
// then sign in with this.
const QString kPassword = QStringLiteral("correct-horse-1");

class AccountScreensTest : public testing::Test {
protected:
    void SetUp() override { server = std::make_unique<srv::ServerProcess>(data.path().toStdString()); }
    [[nodiscard]] int port() const { return server->port(); }

    // Declared before the server so that it is destroyed after it: the server object is gone
    // before its directory is removed.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
};

TEST_F(AccountScreensTest, RegisterShowsTheCodesOnceAndRecoveryTakesEachCodeOnce) {
    Side side(port());
    // A refused attempt (login taken) with "remember" cleared leaves the earlier choice in force.
    srv::Client(port()).signUp("taken", "Taken");
    showAccountEntry(&side.window, side.controller.get(), false);
    side.type("username", "taken");
    side.type("name", "Кто-то");
    side.type("new-password", kPassword);
    side.type("confirm-password", kPassword + "x");
    side.find<QCheckBox>("remember")->setChecked(false);
    side.click("entry-submit");
    // Checked straight after the click with no wait, so the mismatch has to be found by the form
    // itself and not by a server answer.
    EXPECT_EQ(side.find<QLabel>("confirm-password-error")->text(), QStringLiteral("Пароли не совпадают"));
    side.type("confirm-password", kPassword);
    QTest::keyClick(side.find("confirm-password"), Qt::Key_Return);
    auto *entry = side.find<AccountEntry>("account-entry");
    // An idle form alone could mean that the attempt has not begun; idle together with an error
    // means that it ended in a refusal.
    ASSERT_TRUE(waitUntil([&] { return !entry->busy() && !entry->error().isEmpty(); }));
    EXPECT_TRUE(side.api->persistSession());
    EXPECT_EQ(side.find<QLineEdit>("new-password")->text(), kPassword) << "kept for correction";

    // The spaces around the name are typed on purpose: the account has to come out as vera_7
    // without them.
    side.type("username", "  vera_7 ");
    side.find<QCheckBox>("remember")->setChecked(true);
    side.click("entry-submit");
    // The entry is looked up again for the failure message because it may be gone by then, in
    // which case the message is empty.
    ASSERT_TRUE(waitUntil([&] { return side.find<QLabel>("codes") != nullptr; }, std::chrono::seconds(10)))
        << (side.find<AccountEntry>("account-entry") ? side.find<AccountEntry>("account-entry")->error().toStdString() : "");
    ASSERT_TRUE(side.controller->me());
    EXPECT_EQ(side.controller->me()->username(), QStringLiteral("vera_7"));
    // The label holds one code per line. The list is copied out now, because the label goes with
    // its dialog and the first code is needed for the recovery below.
    const QStringList codes = side.find<QLabel>("codes")->text().split('\n');
    ASSERT_GE(codes.size(), 4);
    // Success empties the password field, while the refused attempt above had to leave it filled.
    EXPECT_TRUE(side.find<QLineEdit>("new-password")->text().isEmpty());
    // Escape does not close the codes; the acknowledgement closes both dialogs.
    QTest::keyClick(side.find("recovery-codes"), Qt::Key_Escape);
    ASSERT_TRUE(side.find("recovery-codes"));
    side.click("codes-done");
    ASSERT_TRUE(waitUntil([&] { return !side.find("recovery-codes") && !side.find("register-layer"); }));

    // Another, signed-out device recovers with the first code, typed in upper case with dashes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // A new Side for each pass, so that the user signed in by the first pass cannot be
        // mistaken for one signed in by the second.
        Side other(port());
        showAccountEntry(&other.window, other.controller.get(), true);
        QString typed = codes.first().toUpper();
        // The dash goes in after ten characters, so abcdefghijklm would be typed as
        // ABCDEFGHIJ-KLM. The first pass succeeds only if case and the added dash are ignored.
        typed.insert(10, '-');
        other.type("username", "vera_7");
        other.type("recovery-code", typed);
        other.type("new-password", "another-horse-2");
        other.type("confirm-password", "another-horse-2");
        other.click("entry-submit");
        auto *form = other.find<AccountEntry>("account-entry");
        if (attempt == 0) {
            ASSERT_TRUE(waitUntil([&] { return other.controller->me().has_value(); }, std::chrono::seconds(10)))
                << form->error().toStdString();
            // A fresh set of codes is shown.
            ASSERT_TRUE(waitUntil([&] { return other.find<QLabel>("codes") != nullptr; }));
            EXPECT_NE(other.find<QLabel>("codes")->text().split('\n').first(), codes.first());
            other.click("codes-done");
        } else {
            // The second pass types the same code, already used up by the first, so here the form
            // has to end with an error and no user.
            ASSERT_TRUE(waitUntil([&] { return !form->busy() && !form->error().isEmpty(); }, std::chrono::seconds(10)));
            EXPECT_FALSE(other.controller->me());
            // The refused code stays exactly as typed, upper case and dash included: the form may
            // clean it up for sending but not in the field.
            EXPECT_TRUE(other.find<QLineEdit>("recovery-code")->text() == typed);
        }
    }
    // The new password works, the old one no longer does.
    srv::Client check(port());
    EXPECT_EQ(check.post("/api/login", {{"username", "vera_7"}, {"password", "another-horse-2"}}).status, 200);
    // A separate client, so the session just opened with the new password plays no part. The exact
    // refusal status does not matter, only that it is not 200.
    EXPECT_NE(srv::Client(port()).post("/api/login", {{"username", "vera_7"}, {"password", kPassword.toStdString()}}).status, 200);
}

// Two Sides share one server: fresh shows the QR code and waits, signedIn reads the link and
// approves it, and fresh then gets a session of its own for the same account.
TEST_F(AccountScreensTest, QrSignInApprovedFromAnotherDevice) {
    srv::Client(port()).signUp("anna", "Anna");
    Side signedIn(port());
    ASSERT_TRUE(await(signedIn.controller->login("anna", kPassword, QString(), true)));
    Side fresh(port());

    showDeviceLogin(&fresh.window, fresh.controller.get());
    auto *qr = fresh.find<QrView>("qr-code");
    ASSERT_TRUE(qr);
    // The view is there at once but its link comes later, so the text is awaited separately.
    ASSERT_TRUE(waitUntil([&] { return !qr->text().isEmpty(); }));
    // The smallest QR symbol is 21 modules wide, so a lower number would mean that no symbol was
    // built.
    EXPECT_GT(qr->modules(), 20);
    const QString shownCode = fresh.find<QLabel>("qr-check-code")->text();
    EXPECT_TRUE(QRegularExpression("^\\d{3} \\d{3}$").match(shownCode).hasMatch()) << shownCode.toStdString();
    EXPECT_TRUE(fresh.find<QLabel>("qr-status")->text().startsWith(QStringLiteral("Код действует ещё ")));
    const DeviceLogin *request = fresh.find<LoginQr>("login-qr")->login();
    // The secret has to stay with the device that asked for the sign-in. The QR code is open to
    // everyone who sees the screen, so its link must not carry it.
    EXPECT_FALSE(qr->text().contains(request->request()->value("secret").toString()));

    approveDeviceLogin(&signedIn.window, signedIn.controller.get());
    auto *approve = signedIn.find<ApproveDeviceLogin>("approve-device-login");
    // Another server's link first.
    signedIn.type("device-link", QString(qr->text()).replace("127.0.0.1", "localhost"));
    signedIn.click("device-main");
    ASSERT_TRUE(waitUntil([&] { return !approve->busy(); }));
    EXPECT_EQ(approve->error(), QStringLiteral("Это не QR-ссылка входа вашего сервера ПЕВРА"));
    signedIn.type("device-link", qr->text());
    signedIn.click("device-main");
    ASSERT_TRUE(waitUntil([&] { return approve->confirming() && !approve->busy(); })) << approve->error().toStdString();
    // Spaces are dropped on both sides: the digits have to agree, not the way each screen groups
    // them.
    EXPECT_EQ(signedIn.find<QLabel>("device-code")->text().remove(' '), QString(shownCode).remove(' '));
    EXPECT_FALSE(signedIn.find<QLabel>("device-label")->text().isEmpty());
    EXPECT_FALSE(signedIn.find<QPushButton>("device-main")->isEnabled());
    // Without the tick nothing is approved, whatever calls the handler.
    await(approve->proceed());
    // The predicate never holds, so this simply runs the event loop for the full 1.7 seconds and
    // gives fresh time to sign in if something had been approved after all.
    waitUntil([] { return false; }, std::chrono::milliseconds(1700));
    EXPECT_FALSE(fresh.controller->me());

    signedIn.find<QCheckBox>("device-confirmed")->setChecked(true);
    signedIn.click("device-main");
    ASSERT_TRUE(waitUntil([&] { return !signedIn.find("approve-device-layer"); }));
    // Nothing is clicked on fresh: it has to notice the approval by itself while the event loop
    // runs.
    ASSERT_TRUE(waitUntil([&] { return fresh.controller->me().has_value(); }, std::chrono::seconds(8)));
    EXPECT_EQ(fresh.controller->me()->id(), signedIn.controller->me()->id());
    ASSERT_TRUE(waitUntil([&] { return !fresh.find("device-login-layer"); }));
    EXPECT_TRUE(fresh.api->hasSession());
}

TEST_F(AccountScreensTest, SecretChatStartedAcceptedComparedRetimedAndClosed) {
    srv::Client(port()).signUp("anna", "Anna");
    const auto borisUser = srv::Client(port()).signUp("boris", "Boris");
    Side anna(port(), true);
    Side boris(port(), true);
    ASSERT_TRUE(await(anna.controller->login("anna", kPassword, QString(), true)));
    ASSERT_TRUE(await(boris.controller->login("boris", kPassword, QString(), true)));
    auto *annaSecrets = qobject_cast<SecretChats *>(anna.controller->secrets());
    auto *borisSecrets = qobject_cast<SecretChats *>(boris.controller->secrets());
    // Login may return before the secret chats know their owner, so both sides are awaited before
    // a chat is started.
    ASSERT_TRUE(waitUntil([&] { return annaSecrets->owner() && borisSecrets->owner(); }));

    // Detached rather than awaited: the coroutine stays suspended while its dialog is open, and
    // the test itself has to press the buttons that let it go on.
    detach(startSecretChat(&anna.window, anna.controller.get(),
                           Person(QJsonObject{{"id", QString::fromStdString(borisUser["id"].get<std::string>())}, {"name", "Boris"}})));
    ASSERT_TRUE(anna.find("secret-start"));
    // Entry 2 of the list stands for 60 seconds, the value read back from the settings dialog
    // further down.
    anna.find<QComboBox>("secret-timer")->setCurrentIndex(2);
    anna.click("secret-create");
    ASSERT_TRUE(waitUntil([&] { return !anna.find("secret-start"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(anna.controller->selected());
    const Chat annaChat = *anna.controller->selected();
    EXPECT_TRUE(annaChat.secret());

    // Until the other side accepts, the one who started the chat can only withdraw it, so the card
    // offers cancel here and accept on Boris's side.
    SecretStatusCard annaCard(anna.controller.get(), annaChat, &anna.window);
    EXPECT_EQ(annaCard.offered(), SecretCardAction::cancel);

    // Boris's list is fetched explicitly, so finding the invitation does not depend on when a
    // notice from the server arrives.
    await(boris.controller->refreshChats());
    std::optional<Chat> borisChat;
    // The chat has the same id on both sides, so Anna's id picks the invitation out of Boris's own
    // list.
    for (const Chat &c : boris.controller->chats())
        if (c.id() == annaChat.id()) borisChat = c;
    ASSERT_TRUE(borisChat);
    await(boris.controller->select(*borisChat));
    SecretStatusCard borisCard(boris.controller.get(), *borisChat, &boris.window);
    ASSERT_TRUE(waitUntil([&] { return borisCard.offered() == SecretCardAction::accept; }));
    boris.click("secret-accept");
    ASSERT_TRUE(waitUntil([&] { return borisSecrets->ready(annaChat.id()); }, std::chrono::seconds(10)));
    // This predicate also acts: each round that finds Anna not ready starts another open(), so an
    // attempt that comes too early is followed by a later one.
    ASSERT_TRUE(waitUntil([&] {
        if (!annaSecrets->ready(annaChat.id())) detach(annaSecrets->open(annaChat.id()));
        return annaSecrets->ready(annaChat.id());
    }, std::chrono::seconds(10)));

    detach(showSecretSettings(&anna.window, anna.controller.get(), annaChat));
    ASSERT_TRUE(waitUntil([&] { return anna.find<QLabel>("secret-fingerprint") != nullptr; }));
    detach(showSecretSettings(&boris.window, boris.controller.get(), *borisChat));
    ASSERT_TRUE(waitUntil([&] { return boris.find<QLabel>("secret-fingerprint") != nullptr; }));
    // Each text is read from its own side's dialog, so equality means that both ends hold the same
    // fingerprint for the chat.
    EXPECT_EQ(anna.find<QLabel>("secret-fingerprint")->text(), boris.find<QLabel>("secret-fingerprint")->text());
    EXPECT_EQ(anna.find<QComboBox>("secret-timer")->currentData().toInt(), 60);
    boris.click("secret-back");
    ASSERT_TRUE(waitUntil([&] { return !boris.find("secret-settings"); }));

    // Entry 3 stands for 3600 seconds. The new value is checked in Anna's stored state once the
    // dialog has closed, not in the list she chose it from.
    anna.find<QComboBox>("secret-timer")->setCurrentIndex(3);
    anna.click("secret-save");
    ASSERT_TRUE(waitUntil([&] { return !anna.find("secret-settings"); }, std::chrono::seconds(10)));
    EXPECT_EQ(annaSecrets->states().value(annaChat.id()).value("timer").toInt(), 3600);

    // Closing asks first; declining closes nothing.
    detach(showSecretSettings(&anna.window, anna.controller.get(), annaChat));
    ASSERT_TRUE(waitUntil([&] { return anna.find("secret-settings") != nullptr; }));
    anna.click("secret-end");
    anna.click("dialog-no");
    ASSERT_TRUE(waitUntil([&] { return !anna.find("dialog-no"); }));
    // Only the question goes away; the settings stay open, so the second try can start from the
    // same dialog.
    EXPECT_TRUE(anna.find("secret-settings"));
    anna.click("secret-end");
    anna.click("dialog-yes");
    ASSERT_TRUE(waitUntil([&] { return !anna.find("secret-settings"); }, std::chrono::seconds(10)));
    // Closing clears Anna's side in two places: the chat is no longer ready for use, and the
    // controller no longer has it selected.
    EXPECT_FALSE(annaSecrets->ready(annaChat.id()));
    EXPECT_FALSE(anna.controller->selected());
    // The server has dropped the chat: the other side cannot open it any more.
    try {
        // Both a throw and a quiet return are accepted here. What counts is that the chat is not
        // ready on Boris's side afterwards.
        await(borisSecrets->open(annaChat.id()));
    } catch (const std::exception &) {
    }
    EXPECT_FALSE(borisSecrets->ready(annaChat.id()));
}

} // namespace
} // namespace pevra::test
