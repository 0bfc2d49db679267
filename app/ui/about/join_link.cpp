/*
 * Lets the user join a group by pasting an invitation link. joinGroupByLink() builds the form, and
 * its join button starts the join() coroutine. That one has invitationToken() check the link
 * against the server's base address, posts the token, refreshes the chats and selects the joined
 * one. Failures at these steps are thrown and end in one error label, after which the form can be
 * used again. The dialog and the controller are held by QPointer because either may disappear
 * during a request.
 */
#include "ui/about/join_link.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/panels/panel_kit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace pevra {

namespace {

const QString kNotOurLink = QStringLiteral("Введите ссылку-приглашение вашего сервера ПЕВРА");
const QString kBadInvitation = QStringLiteral("Некорректное приглашение");

// Fills in the default port, so that https without a port equals https with port 443. Other
// schemes without a port give -1.
int effectivePort(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

// Scheme and host are compared without regard to case. The path plays no part, so a link may point
// to a different page of the same server.
bool sameOrigin(const QUrl &a, const QUrl &b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

QCoro::Task<void> join(QPointer<FormDialog> dialog, QPointer<QLineEdit> field, QPointer<QLabel> error,
                       QPointer<PevraController> controller) {
    // Enables or disables the field and both buttons together. The keys must match those given to
    // addButton() in joinGroupByLink().
    const auto setBusy = [&](bool busy) {
        if (!dialog) return;
        field->setEnabled(!busy);
        for (const char *key : {"cancel", "join"})
            dialog->button(QString::fromLatin1(key))->setEnabled(!busy);
    };
    setBusy(true);
    error->hide();
    std::exception_ptr failure;
    try {
        // Thrown inside the try block, so a missing session is shown in the form like a refused
        // request.
        if (!controller || !controller->api())
            throw ApiError(401, QStringLiteral("Войдите в ПЕВРА, чтобы написать"));
        // A bad link throws here, before a request is sent.
        const QString token = invitationToken(field->text(), controller->api()->base());
        QJsonObject body;
        body.insert(QStringLiteral("token"), token);
        const QJsonObject response = co_await controller->api()->request(
            QStringLiteral("/api/groups/join"), QJsonValue(body), QStringLiteral("POST"));
        if (!controller) co_return;
        // The refresh must precede the lookup, since the new chat is searched for by its id in the
        // controller's list.
        co_await controller->refreshChats();
        if (!controller) co_return;
        const std::optional<Chat> joined = chatById(controller, text(response.value(QStringLiteral("id"))));
        // If the refreshed list lacks the chat, nothing is selected, but the dialog still closes
        // because the server accepted the token.
        if (joined) {
            co_await controller->select(*joined);
        }
        if (dialog) {
            dialog->finish();
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!dialog) co_return;
    if (failure) {
        error->setText(failureText(failure));
        error->show();
        // The error text changes the height of the form, so the dialog is placed again.
        dialog->place();
    }
    setBusy(false);
}

} // namespace

QString invitationToken(const QString &link, const QUrl &serverBase) {
    // Strict mode rejects malformed addresses instead of repairing them; only the blanks around a
    // pasted link are forgiven.
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || !sameOrigin(url, serverBase))
        throw ApiError(400, kNotOurLink);
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("join"))) throw ApiError(400, kBadInvitation);
    // Over the decoded value and anchored at both ends: "%0A" after a valid token is refused.
    static const QRegularExpression tokenRule(QStringLiteral("\\A[A-Za-z0-9_-]{16,100}\\z"));
    // If the link repeats the join parameter, the first value is the one taken and checked.
    const QString token = query.queryItemValue(QStringLiteral("join"), QUrl::FullyDecoded);
    if (!tokenRule.match(token).hasMatch()) throw ApiError(400, kBadInvitation);
    return token;
}

void joinGroupByLink(QWidget *anchor, PevraController *controller) {
    auto *content = new QWidget;
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    QLabel *label = plainLabel(QStringLiteral("Ссылка-приглашение ПЕВРА"), content, QStringLiteral("muted"));
    v->addWidget(label);
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("join-link"));
    v->addWidget(field);
    QLabel *error = plainLabel(QString(), content, QStringLiteral("error"));
    error->setObjectName(QStringLiteral("join-error"));
    error->hide();
    v->addWidget(error);
    auto *dialog = new FormDialog(anchor, QStringLiteral("Вступить по приглашению"), content);
    dialog->setObjectName(QStringLiteral("join-dialog"));
    // The button handlers test or pass on this guard, so they cope with a dialog that is already
    // gone.
    const QPointer<FormDialog> guard(dialog);
    dialog->addButton(QStringLiteral("cancel"), QStringLiteral("Отмена"), false, [guard] {
        if (guard) guard->finish();
    });
    const QPointer<PevraController> owner(controller);
    dialog->addButton(QStringLiteral("join"), QStringLiteral("Вступить"), true,
                      [guard, field = QPointer<QLineEdit>(field), error = QPointer<QLabel>(error), owner] {
                          detach(join(guard, field, error, owner));
                      });
    focusLater(field);
}

} // namespace pevra
