#pragma once
// The signed-in devices, where any other session can be ended, and the privacy rules, one mode
// per piece of information; both load once and then change by single requests.

#include "core/controller/pevra_controller.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

class QWidget;

namespace pevra {

// The ten fields in the order shown (key, label), and the four modes in the order offered.
[[nodiscard]] const QList<QPair<QString, QString>> &privacyFields();
[[nodiscard]] const QList<QPair<QString, QString>> &privacyModes();
// The label of a field's mode in the rules; a missing rule or an unknown mode reads "Избранные".
[[nodiscard]] QString privacyModeLabel(const QJsonObject &rules, const QString &field);
// The ids sent for "selected": the earlier ones still checked, in their order, then the newly
// checked ones in the order they were checked.
[[nodiscard]] QStringList selectedOrder(const QStringList &before, const QStringList &checkedInOrder);

// Load, then open the panel; each ends when its panel has closed (or at once after a failure,
// which goes to the controller's banner).
QCoro::Task<void> showDevices(QWidget *context, PevraController *controller);
QCoro::Task<void> showPrivacy(QWidget *context, PevraController *controller);

} // namespace pevra
