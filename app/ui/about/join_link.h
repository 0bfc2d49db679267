#pragma once
// Joining a group from an invitation link of the server this client talks to.

#include <QString>
#include <QUrl>

class QWidget;

namespace pevra {

class PevraController;

// The invitation token of a link, checked over the whole decoded value; fails with ApiError 400
// for a link of another origin, with user information or no address at all, and for a missing
// or malformed token.
[[nodiscard]] QString invitationToken(const QString &link, const QUrl &serverBase);

// Opens the join dialog over anchor.
void joinGroupByLink(QWidget *anchor, PevraController *controller);

} // namespace pevra
