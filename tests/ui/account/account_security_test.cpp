// The account security panel against the real server: the password change ends other sessions,
// two-step verification goes on with a code from the shown key and off again, recovery codes are
// renewed, deletion is scheduled and cancelled, and a cancelled form changes nothing.

#include "account_side.h"
#include "core/crypto.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/account/account_security.h"
#include "ui/account/devices_privacy.h"
#include "ui/kit/async.h"
#include "ui/account/form_kit.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
using srv::json;
const QString kPassword = QStringLiteral("correct-horse-1");

class AccountSecurityTest : public testing::Test {
protected:
    // Each test starts signed in as anna with the security panel loaded. A failed ASSERT in here
    // ends the setup, and the test body is then skipped.
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        srv::Client(server->port()).signUp("anna", "Anna");
        side = std::make_unique<Side>(server->port());
        ASSERT_TRUE(await(side->controller->login("anna", kPassword, QString(), true)));
        showAccountSecurity(&side->window, side->controller.get());
        panel = side->find<AccountSecurityPanel>("account-security");
        ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }));
    }

    // Fills the open form and confirms it; waits until it has closed or shows an error.
    QString confirmForm(const QList<std::pair<QString, QString>> &values) {
        EXPECT_TRUE(waitUntil([&] { return side->find("sensitive-form") != nullptr; }));
        // A QPointer turns null when its widget is deleted. Looking the form up by name again
        // could find the next form and take this one for still open.
        const QPointer<QWidget> form = side->find("sensitive-form");
        // Only the fields given are typed; the others keep their text, so a caller can correct one
        // field of a refused form and confirm again.
        for (const auto &[key, value] : values) side->type("field-" + key, value);
        const QPointer<QLabel> error = side->find<QLabel>("sensitive-error");
        side->click("sensitive-confirm");
        // This form (a next one may follow under the same name) closes or shows an error.
        EXPECT_TRUE(waitUntil([&] {
            // Widgets released with deleteLater() are not deleted by merely processing events in a
            // loop like this, so their deletion is delivered explicitly; otherwise the form
            // pointer might never turn null.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !form || (error && !error->text().isEmpty() && !error->isHidden());
        }));
        // The label goes with its form, so an empty result means that the form closed and a text
        // means that it was refused.
        return error ? error->text() : QString();
    }
    bool totpOn() { return side->find<QCheckBox>("security-totp-switch")->isChecked(); }
    void reloaded() { ASSERT_TRUE(waitUntil([&] { 
        // The lookup first: it lets a closed form go, which starts the reload.
        const bool formGone = !side->find("sensitive-form");
        return formGone && !panel->loading();
    })); }

    // Members are destroyed from the bottom up: the Side goes while the server still runs, then
    // the server, and the directory last.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    std::unique_ptr<Side> side;
    AccountSecurityPanel *panel = nullptr;
};

TEST_F(AccountSecurityTest, PasswordChangeChecksLocallyAndEndsOtherSessions) {
    // A second session of the same account serves as the probe: it gets 200 from the server now
    // and has to get 401 after the password change.
    srv::Client other(server->port());
    other.signIn("anna");
    ASSERT_EQ(other.get("/api/me").status, 200);
    EXPECT_FALSE(side->find("security-passkeys")) << "no passkeys, no heading";

    side->click("security-password");
    ASSERT_TRUE(waitUntil([&] { return side->find("sensitive-form") != nullptr; }));
    side->click("sensitive-confirm");
    EXPECT_EQ(side->find<QLabel>("field-oldPassword-error")->text(), QStringLiteral("Заполните поле"));
    // "short-one" has 9 characters, one below the minimum of 10, and is typed the same twice so
    // that the mismatch check has nothing to report.
    EXPECT_EQ(confirmForm({{"oldPassword", kPassword}, {"password", "short-one"}, {"confirmation", "short-one"}}),
              QStringLiteral("Пароль: от 10 до 128 символов"));
    // Long enough now, but the last digits differ. The old password is still in its field from the
    // call before.
    EXPECT_EQ(confirmForm({{"password", "new-horse-22"}, {"confirmation", "new-horse-23"}}), QStringLiteral("Пароли не совпадают"));
    // The new password stays from the previous call, so the confirmation now matches and only the
    // wrong current password is left to refuse.
    EXPECT_EQ(confirmForm({{"oldPassword", "wrong-horse-1"}, {"confirmation", "new-horse-22"}}).isEmpty(), false)
        << "the server refuses a wrong current password";
    EXPECT_TRUE(side->find("sensitive-form"));
    confirmForm({{"oldPassword", kPassword}});
    ASSERT_TRUE(waitUntil([&] { return !side->find("sensitive-form"); }));
    EXPECT_EQ(other.get("/api/me").status, 401);
    EXPECT_EQ(srv::Client(server->port()).post("/api/login", {{"username", "anna"}, {"password", "new-horse-22"}}).status, 200);
}

TEST_F(AccountSecurityTest, TwoStepGoesOnWithTheShownKeyAndOffAgain) {
    // Cancelled: the switch stays off and the password typed is gone.
    side->find<QCheckBox>("security-totp-switch")->click();
    // The click alone must not leave the switch on: it shows the state of the account, which has
    // not changed yet.
    EXPECT_FALSE(totpOn());
    ASSERT_TRUE(waitUntil([&] { return side->find("sensitive-form") != nullptr; }));
    auto *field = side->find<QLineEdit>("field-password");
    field->setText(kPassword);
    side->find<QPushButton>("sensitive-cancel")->click();
    // Read through the pointer taken before the cancel, with no events handled in between, so the
    // field still exists although its form is closing.
    EXPECT_TRUE(field->text().isEmpty());
    reloaded();
    EXPECT_FALSE(totpOn());

    side->find<QCheckBox>("security-totp-switch")->click();
    confirmForm({{"password", kPassword}});
    // The password form is followed by a second one under the same name; its warning label is what
    // tells them apart.
    ASSERT_TRUE(waitUntil([&] { return side->find<QLabel>("sensitive-warning") != nullptr; }));
    // The key stands alone on the second line of the warning, hence at(1) and the check for at
    // least two lines.
    const QStringList lines = side->find<QLabel>("sensitive-warning")->text().split('\n');
    ASSERT_GE(lines.size(), 2);
    const std::string secret = lines.at(1).toStdString();
    ASSERT_FALSE(secret.empty());
    // A wrong code has to leave this form open with an error, so that the next call can type the
    // right code into it.
    EXPECT_EQ(confirmForm({{"code", "000000"}}).isEmpty(), false);
    // A code is valid for a step of 30 seconds, counted from the Unix epoch in milliseconds: 90000
    // ms gives step 3.
    const std::int64_t step = QDateTime::currentMSecsSinceEpoch() / 30000;
    confirmForm({{"code", QString::fromStdString(pevra::server::crypto::totpCode(secret, step))}});
    reloaded();
    EXPECT_TRUE(totpOn());
    EXPECT_EQ(side->find<QLabel>("security-totp-subtitle")->text(), QStringLiteral("Включена"));

    // Signed out elsewhere: the password alone is not enough, with the code it is.
    {
        Side fresh(server->port());
        EXPECT_FALSE(await(fresh.controller->login("anna", kPassword, QString(), true)));
        // The step is worked out again for each use, since the actions before it may have run past
        // a 30-second boundary.
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch() / 30000;
        EXPECT_TRUE(await(fresh.controller->login("anna", kPassword, QString::fromStdString(pevra::server::crypto::totpCode(secret, now)), true)));
    }

    side->find<QCheckBox>("security-totp-switch")->click();
    EXPECT_TRUE(totpOn()) << "the switch waits for the server";
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() / 30000;
    // Switching off takes the password and a current code in one form, while switching on asked
    // for them in two.
    confirmForm({{"password", kPassword}, {"code", QString::fromStdString(pevra::server::crypto::totpCode(secret, now))}});
    reloaded();
    EXPECT_FALSE(totpOn());
}

TEST_F(AccountSecurityTest, RecoveryCodesAreRenewedAndDeletionIsScheduledAndCancelled) {
    side->click("security-recovery");
    confirmForm({{"password", kPassword}});
    ASSERT_TRUE(waitUntil([&] { return side->find<QLabel>("codes") != nullptr; }));
    const QStringList codes = side->find<QLabel>("codes")->text().split('\n');
    EXPECT_GE(codes.size(), 4);
    side->click("codes-done");
    reloaded();
    // The count comes from the reloaded panel and has to equal the codes just shown: for 10 codes
    // the subtitle ends in 10.
    EXPECT_EQ(side->find<QLabel>("security-recovery-subtitle")->text(), QStringLiteral("Осталось кодов: %1").arg(codes.size()));

    side->click("security-delete");
    confirmForm({{"password", kPassword}});
    reloaded();
    ASSERT_TRUE(side->find("security-scheduled"));
    // A scheduled deletion takes the delete button away and offers the cancelling one instead;
    // after the cancel the delete button has to come back.
    EXPECT_FALSE(side->find("security-delete"));
    side->click("security-undelete");
    ASSERT_TRUE(waitUntil([&] { return side->find("security-delete") != nullptr; }));
}

TEST_F(AccountSecurityTest, DevicesEndOtherSessionsAndPrivacyRulesChange) {
    srv::Client other(server->port());
    other.signIn("anna");
    const auto boris = srv::Client(server->port()).signUp("boris", "Boris");
    const QString borisId = QString::fromStdString(boris["id"].get<std::string>());
    side->clear();

    detach(showDevices(&side->window, side->controller.get()));
    ASSERT_TRUE(waitUntil([&] { return side->find("devices-panel") != nullptr; }));
    // Searched anew at each call, because tiles disappear as sessions end.
    const auto tiles = [&] { return side->find("devices-panel")->findChildren<QPushButton *>("device"); };
    const qsizetype sessions = tiles().size();
    // At least this Side and the other client are signed in. The exact number is taken from the
    // panel, since signing up may have left a session too.
    ASSERT_GE(sessions, 2);
    int ends = 0;
    for (QPushButton *t : tiles()) {
        const bool current = t->findChild<QLabel *>("device-subtitle")->text() == QStringLiteral("Это устройство");
        // The two sides agree only if the end button is missing on the current device and present
        // on the others.
        EXPECT_EQ(t->findChild<QWidget *>("device-end") == nullptr, current);
        ends += current ? 0 : 1;
    }
    // One less than all tiles, so exactly one of them was marked as the current device.
    EXPECT_EQ(ends, sessions - 1);
    side->find<QAbstractButton>("device-end")->click();
    side->click("dialog-no");
    EXPECT_EQ(tiles().size(), sessions);
    EXPECT_EQ(other.get("/api/me").status, 200);
    // Every other session ends, one at a time; the list is not reloaded.
    for (qsizetype left = sessions; left > 1; --left) {
        side->find<QAbstractButton>("device-end")->click();
        side->click("dialog-yes");
        // With three sessions, left is 3 and then 2, so this waits for 2 tiles and then for 1, the
        // current device.
        ASSERT_TRUE(waitUntil([&] { return tiles().size() == left - 1; }));
    }
    EXPECT_EQ(other.get("/api/me").status, 401);
    EXPECT_TRUE(side->controller->me());
    side->clear();

    detach(showPrivacy(&side->window, side->controller.get()));
    ASSERT_TRUE(waitUntil([&] { return side->find("privacy-panel") != nullptr; }));
    const auto mode = [&](const QString &field) { return side->find<QLabel>("privacy-" + field + "-subtitle")->text(); };
    // The other client has just been signed out, so a new one signs in. It reads the rules from
    // the server, apart from what the panel displays.
    srv::Client reader(server->port());
    reader.signIn("anna");
    // Boris becomes a contact first, because the people chooser below is expected to list him.
    ASSERT_EQ(reader.post("/api/contacts/" + borisId.toStdString()).status, 200);
    // Dismissing the chooser sends nothing.
    const QString before = mode("calls");
    side->click("privacy-calls");
    ASSERT_TRUE(waitUntil([&] { return side->find("privacy-modes") != nullptr; }));
    QTest::keyClick(side->find("privacy-modes"), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !side->find("privacy-modes"); }));
    EXPECT_EQ(mode("calls"), before);

    // "Избранные" with a chosen person, then "Никто" drops the people.
    side->click("privacy-calls");
    ASSERT_TRUE(waitUntil([&] { return side->find("mode-selected") != nullptr; }));
    side->click("mode-selected");
    ASSERT_TRUE(waitUntil([&] { return side->find("privacy-people") != nullptr; }));
    auto *person = side->find<QCheckBox>("person-" + borisId);
    ASSERT_TRUE(person);
    person->setChecked(true);
    side->click("people-save");
    ASSERT_TRUE(waitUntil([&] { return mode("calls") == QStringLiteral("Избранные"); }));
    // The label has changed by now; this confirms that the server stored the same choice, with
    // Boris as the only person.
    EXPECT_EQ(reader.get("/api/privacy").body["privacy"]["calls"]["selected"], json::array({borisId.toStdString()}));

    side->click("privacy-calls");
    ASSERT_TRUE(waitUntil([&] { return side->find("mode-nobody") != nullptr; }));
    side->click("mode-nobody");
    ASSERT_TRUE(waitUntil([&] { return mode("calls") == QStringLiteral("Никто"); }));
    const json calls = reader.get("/api/privacy").body["privacy"]["calls"];
    EXPECT_EQ(calls["mode"], "nobody");
    // The list has to be emptied along with the change of mode, or Boris would still be stored
    // under a rule that admits nobody.
    EXPECT_EQ(calls["selected"], json::array());
}

} // namespace
} // namespace pevra::test
