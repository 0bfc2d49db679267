#pragma once
// The account's protection: password, two-step verification, recovery codes, passkeys and a
// scheduled deletion; every change asks for the password again through sensitiveForm.

#include "core/controller/pevra_controller.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace pevra {

class FormLayer;

struct SecureField {
    SecureField(QString key, QString label, bool obscured = true, std::optional<int> maxLength = std::nullopt)
        : key(std::move(key)), label(std::move(label)), obscured(obscured), maxLength(maxLength) {}
    QString key;
    QString label;
    bool obscured = true;
    std::optional<int> maxLength;
};

using SensitiveSubmit = std::function<QCoro::Task<QJsonObject>(QJsonObject values)>;

// The re-authentication dialog: the submit's result, or none when cancelled. Every field is
// emptied when it closes, whatever the outcome.
QCoro::Task<std::optional<QJsonObject>> sensitiveForm(QWidget *context, QList<SecureField> fields, SensitiveSubmit submit,
                                                      QString title, QString warning = {},
                                                      QString confirmLabel = QStringLiteral("Подтвердить"));

class AccountSecurityPanel : public QWidget {
    Q_OBJECT
public:
    AccountSecurityPanel(PevraController *controller, QWidget *parent = nullptr);

    [[nodiscard]] const QJsonObject &security() const { return security_; }
    [[nodiscard]] bool loading() const { return loading_; }
    QCoro::Task<void> reload();
    QCoro::Task<void> changePassword();
    QCoro::Task<void> switchTwoStep(bool enable);
    QCoro::Task<void> renewRecoveryCodes();
    QCoro::Task<void> removePasskey(QJsonObject passkey);
    QCoro::Task<void> scheduleDeletion();
    QCoro::Task<void> cancelDeletion();

Q_SIGNALS:
    void closeRequested();
    void contentChanged();

private:
    void rebuild();

    QPointer<PevraController> controller_;
    QJsonObject security_;
    bool loading_ = true;
    std::optional<QString> error_;
    QLabel *status_ = nullptr;
    QWidget *list_ = nullptr;
};

FormLayer *showAccountSecurity(QWidget *context, PevraController *controller);

} // namespace pevra
