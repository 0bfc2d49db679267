#pragma once
// Creating an account, or regaining access to one with a recovery code, from the signed-out
// window; and the dialog that shows freshly issued recovery codes once.

#include "core/controller/pevra_controller.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pevra {

class FormLayer;
struct Field;

// None when the value passes, else the text shown under the field.
[[nodiscard]] std::optional<QString> validateUsername(const QString &value);
[[nodiscard]] std::optional<QString> validatePassword(const QString &value);
[[nodiscard]] std::optional<QString> validateRecoveryCode(const QString &value);

class AccountEntry : public QWidget {
    Q_OBJECT
public:
    AccountEntry(PevraController *controller, bool recover, QWidget *parent = nullptr);
    ~AccountEntry() override;

    [[nodiscard]] bool recover() const { return recover_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] QString error() const;
    QCoro::Task<void> submit();
    // Empties the password and code fields (every close, success or not).
    void clearSecrets();

Q_SIGNALS:
    void closeRequested();
    void busyChanged(bool busy);

private:
    bool validate();
    void setBusy(bool busy);

    QPointer<PevraController> controller_;
    bool recover_;
    bool busy_ = false;
    bool passwordShown_ = false;
    QLineEdit *login_ = nullptr;
    QLineEdit *name_ = nullptr;
    QLineEdit *password_ = nullptr;
    QLineEdit *confirm_ = nullptr;
    QLineEdit *code_ = nullptr;
    QList<QLabel *> fieldErrors_;
    QLabel *loginError_ = nullptr;
    QLabel *nameError_ = nullptr;
    QLabel *passwordError_ = nullptr;
    QLabel *confirmError_ = nullptr;
    QLabel *codeError_ = nullptr;
    QCheckBox *remember_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *submit_ = nullptr;
    QWidget *close_ = nullptr;
    QAction *toggle_ = nullptr;
};

// Opens the form over the window of context; onClosed runs when it has closed.
FormLayer *showAccountEntry(QWidget *context, PevraController *controller, bool recover,
                            std::function<void()> onClosed = {});
// The codes, shown once; nothing keeps them once the dialog has closed.
FormLayer *showRecoveryCodes(QWidget *context, const QStringList &codes, std::function<void()> onClosed = {});

} // namespace pevra
