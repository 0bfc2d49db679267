#pragma once
// A person's profile, the call history with calling back, and the wallet notice.

#include "ui/panels/panel_kit.h"
#include "ui/panels/panels.h"

#include <QJsonObject>

namespace pevra {

// A duration as "m:ss": minutes not wrapped at 60.
[[nodiscard]] QString callDuration(qint64 seconds);

// The first subtitle line of a call: direction, then " · ", then "Без соединения" or the duration.
[[nodiscard]] QString callSubtitle(const QJsonObject &entry);

// The text form of the raw "phone" value (a number reads as its digits; absent is empty).
[[nodiscard]] QString phoneText(const Person &person);

PanelFrame *showProfile(QWidget *anchor, const PanelContext &context, const Person &person);

// Loads the history, then opens the panel; a failure goes to the controller's report.
void showCallHistory(QWidget *anchor, const PanelContext &context);

// Calls back the conversation of a history entry; fails with ApiError.
QCoro::Task<void> callBack(PanelContext context, QJsonObject entry);

void showCapability(QWidget *anchor);

} // namespace pevra
