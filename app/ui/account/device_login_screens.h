#pragma once
// The two ends of sign-in by QR code: the signed-out window shows a code and waits; a signed-in
// one reads the link, checks the asking device and approves it.

#include "core/controller/pevra_controller.h"
#include "core/devicelogin/device_login.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pevra {

class FormLayer;
class Spinner;

// The sign-in token of a pasted link or bare token; ApiError 400 otherwise.
[[nodiscard]] QString parseDeviceLoginToken(const QString &text, const QUrl &base);

// A QR code of a text, dark modules on white with a quiet margin.
class QrView : public QWidget {
    Q_OBJECT
public:
    explicit QrView(int side, QWidget *parent = nullptr);
    void setText(const QString &text);
    [[nodiscard]] const QString &text() const { return text_; }
    [[nodiscard]] int modules() const { return modules_; }
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int side_;
    QString text_;
    QImage matrix_;
    int modules_ = 0;
};

// The QR sign-in dialog's content; owns the request while it is shown.
class LoginQr : public QWidget {
    Q_OBJECT
public:
    LoginQr(PevraController *controller, QWidget *parent = nullptr);
    ~LoginQr() override;
    [[nodiscard]] DeviceLogin *login() const { return login_; }
    [[nodiscard]] QrView *qrView() const { return qr_; }

Q_SIGNALS:
    void closeRequested();

private:
    void sync();

    QPointer<PevraController> controller_;
    DeviceLogin *login_ = nullptr;
    QWidget *square_ = nullptr;
    Spinner *spinner_ = nullptr;
    QWidget *placeholder_ = nullptr;
    QrView *qr_ = nullptr;
    QLabel *code_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *renew_ = nullptr;
};

// The approval dialog's content.
class ApproveDeviceLogin : public QWidget {
    Q_OBJECT
public:
    ApproveDeviceLogin(PevraController *controller, QWidget *parent = nullptr);
    ~ApproveDeviceLogin() override;
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] bool confirming() const { return description_.has_value(); }
    [[nodiscard]] QString error() const;
    QCoro::Task<void> proceed();

Q_SIGNALS:
    void closeRequested();
    void busyChanged(bool busy);
    void stepChanged();

private:
    void sync();

    QPointer<PevraController> controller_;
    bool busy_ = false;
    QString token_;
    std::optional<QJsonObject> description_;
    QWidget *linkStep_ = nullptr;
    QLineEdit *link_ = nullptr;
    QWidget *confirmStep_ = nullptr;
    QLabel *label_ = nullptr;
    QLabel *code_ = nullptr;
    QCheckBox *confirmed_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *main_ = nullptr;
};

FormLayer *showDeviceLogin(QWidget *context, PevraController *controller, std::function<void()> onClosed = {});
FormLayer *approveDeviceLogin(QWidget *context, PevraController *controller, std::function<void()> onClosed = {});

} // namespace pevra
