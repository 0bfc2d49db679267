#pragma once
// The about dialog with the version, a note on the build and the way to the support chat.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace pevra {

class PevraController;

// The user name of the built-in support account on the server.
inline const QString kSupportUsername = QStringLiteral("support");
inline const QString kVersionText = QStringLiteral("Версия 0.4.1");

// Opens the direct chat with the support account and selects it; fails with ApiError.
QCoro::Task<void> openSupportChat(PevraController *controller);

// Shows the dialog; onResult gets true once the support chat was opened, false for the close
// button and nothing when the dialog was dismissed otherwise.
void showPevraAbout(QWidget *anchor, PevraController *controller,
                    std::function<void(std::optional<bool>)> onResult = {});

} // namespace pevra
