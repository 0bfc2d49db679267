// Screenshots of the account, device sign-in and secret-chat screens in both looks, against the
// real server: account_shots <dir>.

#include "account_side.h"
#include "core/controller/pevra_controller.h"
#include "core/secret/secret_chats.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/account/account_entry.h"
#include "ui/account/account_security.h"
#include "ui/account/devices_privacy.h"
#include "ui/account/device_login_screens.h"
#include "ui/account/form_kit.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/secret/secret_screens.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace pevra;
using namespace pevra::test;
namespace srv = pevra::server::test;

namespace {

// Gives the event loop 150 ms before the grab, so work queued by the last click or show can reach
// the window. It grabs the whole window, open layers included, so callers clear what the next
// picture must not contain.
void shot(Side &side, const QString &dir, const QString &name) {
    spin(std::chrono::milliseconds(150));
    side.window.grab().save(dir + "/" + name + ".png");
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Creates missing parent folders too; saving a pixmap does not create any, so this has to come
    // before the first picture.
    QDir().mkpath(dir);
    // Declared before the server and so destroyed after it: the server process keeps its data in
    // this folder.
    TempDir data;
    srv::ServerProcess server(data.path().toStdString());
    const auto anna = srv::Client(server.port()).signUp("anna", "Анна Петрова");
    const auto boris = srv::Client(server.port()).signUp("boris", "Борис");
    // The ids are known only after sign-up; the contact request, the chat partner and the
    // initiator of each secret-chat card use them.
    const QString annaId = QString::fromStdString(anna["id"].get<std::string>());
    const QString borisId = QString::fromStdString(boris["id"].get<std::string>());
    {
        // Anna signs in through two separate clients before any window opens, so her account has
        // had sign-ins other than the window's own by the time the devices panel is pictured.
        srv::Client annaClient(server.port());
        annaClient.signIn("anna");
        annaClient.post("/api/contacts/" + borisId.toStdString());
        srv::Client(server.port()).signIn("anna");
    }

    // Each pass builds new windows and stores, but the server and both accounts are shared.
    // Nothing here may therefore change a password or finish the two-step setup, or the second
    // pass could not sign in with the same credentials.
    for (const bool light : {true, false}) {
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");
        // This side is never signed in; it shows the entry screens and later supplies the sign-in
        // request that the other side looks at.
        Side out(server.port(), true, light);
        showAccountEntry(&out.window, out.controller.get(), false);
        shot(out, dir, "register-" + look);
        // Both values break the form's own rules: the login starts with a digit and has two
        // characters, the password has five where ten are the minimum.
        out.find<QLineEdit>("username")->setText("1x");
        out.find<QLineEdit>("new-password")->setText("short");
        out.find<QPushButton>("entry-submit")->click();
        shot(out, dir, "register-errors-" + look);
        // The recovery form reuses the field names of the registration form, so the old layer has
        // to be gone before the next lookup by name.
        out.clear();
        showAccountEntry(&out.window, out.controller.get(), true);
        out.find<QLineEdit>("username")->setText("anna");
        // Twenty hexadecimal characters and two equal passwords of 15 characters satisfy the form,
        // so the refusal in the picture is the server's answer and not a field error.
        out.find<QLineEdit>("recovery-code")->setText("0123456789abcdef0123");
        out.find<QLineEdit>("new-password")->setText("another-horse-2");
        out.find<QLineEdit>("confirm-password")->setText("another-horse-2");
        out.find<QPushButton>("entry-submit")->click();
        // The click only starts the request; a grab before it ends would show the busy form
        // instead of the refusal.
        waitUntil([&] { return !out.find<AccountEntry>("account-entry")->busy(); });
        shot(out, dir, "recover-refused-" + look);
        out.clear();
        // The codes are passed in ready, so this screen needs no registration and looks the same
        // on every run.
        showRecoveryCodes(&out.window, {"3f9a1-0c2b4-77de1-90aa3", "b81c0-55e2f-0d913-6a7c4", "19de7-a0b3c-4f5e6-21890",
                                        "c0ffe-e1234-5678a-bcdef", "00a1b-2c3d4-e5f60-71829", "fedcb-a9876-54321-0abcd"});
        shot(out, dir, "recovery-codes-" + look);
        out.clear();
        showDeviceLogin(&out.window, out.controller.get());
        // The code has no text until the server has answered the sign-in request.
        waitUntil([&] { return !out.find<QrView>("qr-code")->text().isEmpty(); });
        shot(out, dir, "qr-login-" + look);
        out.clear();

        // A second client with its own stores, so signing in here leaves the other window signed
        // out.
        Side in(server.port(), true, light);
        await(in.controller->login("anna", "correct-horse-1", QString(), true));
        // The owner of the secret chats is waited for separately from the login, because the chat
        // created further down needs it. The cast works because this side was built with secrets
        // on.
        waitUntil([&] { return qobject_cast<SecretChats *>(in.controller->secrets())->owner().has_value(); });
        approveDeviceLogin(&in.window, in.controller.get());
        // The link names another host than the test server and carries a three-character token, so
        // the screen refuses it.
        in.find<QLineEdit>("device-link")->setText("https://example.org/#device=abc");
        in.find<QPushButton>("device-main")->click();
        waitUntil([&] { return !in.find<ApproveDeviceLogin>("approve-device-login")->busy(); });
        shot(in, dir, "approve-link-" + look);
        // A real request from the signed-out side for the confirmation step.
        showDeviceLogin(&out.window, out.controller.get());
        waitUntil([&] { return !out.find<QrView>("qr-code")->text().isEmpty(); });
        // The text behind the QR code is the link itself, so setting it in the field stands for
        // scanning it. The form still open from the refused link is reused.
        in.find<QLineEdit>("device-link")->setText(out.find<QrView>("qr-code")->text());
        in.find<QPushButton>("device-main")->click();
        waitUntil([&] { return in.find<ApproveDeviceLogin>("approve-device-login")->confirming(); });
        shot(in, dir, "approve-confirm-" + look);
        // The box is ticked but the main button is not pressed again, so the request stays at the
        // confirmation step.
        in.find<QCheckBox>("device-confirmed")->setChecked(true);
        shot(in, dir, "approve-confirm-ticked-" + look);
        in.clear();
        out.clear();

        // Security panel, a form with an error, and the two-step setup with its key.
        showAccountSecurity(&in.window, in.controller.get());
        waitUntil([&] { return !in.find<AccountSecurityPanel>("account-security")->loading(); });
        shot(in, dir, "security-" + look);
        in.find<QPushButton>("security-password")->click();
        waitUntil([&] { return in.find("sensitive-form") != nullptr; });
        // The current password is right and the two new ones agree, which leaves the length of the
        // new one, five characters, as the error.
        in.find<QLineEdit>("field-oldPassword")->setText("correct-horse-1");
        in.find<QLineEdit>("field-password")->setText("short");
        in.find<QLineEdit>("field-confirmation")->setText("short");
        in.find<QPushButton>("sensitive-confirm")->click();
        // The error label exists from the start and is only hidden, so its visibility is tested
        // and not its presence.
        waitUntil([&] { return !in.find<QLabel>("sensitive-error")->isHidden(); });
        shot(in, dir, "security-password-error-" + look);
        in.find<QPushButton>("sensitive-cancel")->click();
        // The two-step form has the same object name. Without this wait the next one could be
        // satisfied by the password form that is still closing.
        waitUntil([&] { return !in.find("sensitive-form"); });
        in.find<QCheckBox>("security-totp-switch")->click();
        waitUntil([&] { return in.find("sensitive-form") != nullptr; });
        in.find<QLineEdit>("field-password")->setText("correct-horse-1");
        in.find<QPushButton>("sensitive-confirm")->click();
        // The picture stops at the key. No code is entered, so the setup is not completed and the
        // next pass can sign in without one.
        waitUntil([&] { return in.find("sensitive-warning") != nullptr; });
        shot(in, dir, "security-totp-setup-" + look);
        in.clear();

        // The task is detached and not awaited, so the code below can go on while the panel is
        // open; the panel's appearance is the signal to go on.
        detach(showDevices(&in.window, in.controller.get()));
        waitUntil([&] { return in.find("devices-panel") != nullptr; });
        shot(in, dir, "devices-" + look);
        in.clear();
        detach(showPrivacy(&in.window, in.controller.get()));
        waitUntil([&] { return in.find("privacy-panel") != nullptr; });
        shot(in, dir, "privacy-" + look);
        in.find<QPushButton>("privacy-calls")->click();
        waitUntil([&] { return in.find("mode-selected") != nullptr; });
        shot(in, dir, "privacy-modes-" + look);
        in.find<QPushButton>("mode-selected")->click();
        waitUntil([&] { return in.find("privacy-people") != nullptr; });
        shot(in, dir, "privacy-people-" + look);
        in.clear();

        detach(startSecretChat(&in.window, in.controller.get(), Person(QJsonObject{{"id", borisId}, {"name", "Борис"}})));
        shot(in, dir, "secret-start-" + look);
        in.clear();
        // The state and the initiator are all that differ between the cards. A pending chat
        // started by Boris is an invitation to Anna, one started by Anna is her own.
        const struct {
            const char *name;
            QJsonObject secret;
        } cards[] = {{"invited", {{"state", "pending"}, {"initiator", borisId}}},
                     {"own", {{"state", "pending"}, {"initiator", annaId}}},
                     {"active", {{"state", "active"}, {"initiator", annaId}}},
                     {"closed", {{"state", "closed"}, {"initiator", annaId}}}};
        for (const auto &c : cards) {
            const Chat chat(QJsonObject{{"id", QStringLiteral("c-%1").arg(c.name)}, {"type", "secret"}, {"secret", c.secret},
                                        {"peer", QJsonObject{{"id", borisId}, {"name", "Борис"}}}});
            // No layout places the card, so it gets the window's size by hand, and it is deleted
            // after its picture so that the cards do not pile up.
            auto *card = new SecretStatusCard(in.controller.get(), chat, &in.window);
            card->setGeometry(in.window.rect());
            card->show();
            shot(in, dir, QStringLiteral("secret-card-%1-").arg(c.name) + look);
            delete card;
        }
        // A real chat, accepted on the other side, for its fingerprint and timer.
        {
            // The inner scope closes Boris's client before the pending-settings picture below.
            Side peer(server.port(), true, light);
            await(peer.controller->login("boris", "correct-horse-1", QString(), true));
            auto *mine = qobject_cast<SecretChats *>(in.controller->secrets());
            auto *theirs = qobject_cast<SecretChats *>(peer.controller->secrets());
            waitUntil([&] { return theirs->owner().has_value(); });
            // The order matters: creating yields the id, the other side opens and accepts the chat
            // by that id, and only then does this side open it, when it is already accepted. The
            // timer of 3600 seconds is one hour.
            const QString id = await(mine->create(borisId, 3600));
            await(theirs->open(id));
            await(theirs->accept(id));
            await(mine->open(id));
            detach(showSecretSettings(&in.window, in.controller.get(), Chat(QJsonObject{{"id", id}, {"type", "secret"}})));
            waitUntil([&] { return in.find("secret-settings") != nullptr; });
            shot(in, dir, "secret-settings-" + look);
            in.clear();
        }
        // This id was never returned by a create call, so the settings are shown without an
        // established chat behind them.
        detach(showSecretSettings(&in.window, in.controller.get(),
                                  Chat(QJsonObject{{"id", "c-pending"}, {"type", "secret"}})));
        waitUntil([&] { return in.find("secret-settings") != nullptr; });
        shot(in, dir, "secret-settings-pending-" + look);
        in.clear();
    }
    return 0;
}
