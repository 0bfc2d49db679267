/*
 * Declares a form widget that checks a login and password, signs in through a PevraController and
 * leaves account creation, recovery and device login to hooks. The controller's changed signal and
 * the widget's own resizes drive its look.
 */
#pragma once
// The sign-in screen: login, password, an optional one-time code, "remember me".

#include "core/controller/pevra_controller.h"

#include <QPointer>
#include <QRegularExpression>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QSpacerItem;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace pevra {

class Spinner;

// Either function may be empty; its button then does nothing. recover is false for account
// creation and true for a forgotten password.
struct LoginHooks {
    std::function<void(bool recover)> showAccountEntry;
    std::function<void()> showDeviceLogin;
};

class LoginScreen : public QWidget {
    Q_OBJECT
public:
    // Widget width in pixels from which the large brand block stands beside the form.
    static constexpr int kWideFrom = 820;

    explicit LoginScreen(PevraController *controller, LoginHooks hooks = {}, QWidget *parent = nullptr);

    // The messages under the fields, empty when the text passes.
    [[nodiscard]] static QString loginProblem(const QString &login);
    [[nodiscard]] static QString passwordProblem(const QString &password);

    [[nodiscard]] bool wide() const { return wide_; }
    [[nodiscard]] bool codeVisible() const;
    [[nodiscard]] bool remember() const;

    // Validate and sign in.
    QCoro::Task<void> submit();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void sync();
    void setWide(bool wide);
    // Needs the margins and the brand block settled, so resizeEvent() calls it last.
    void placeForm();

    // Not owned; it may be null, or go away while a login is awaited.
    QPointer<PevraController> controller_;
    LoginHooks hooks_;
    bool wide_ = false;
    // Flipped by toggle_; sync() turns it into the echo mode and icon.
    bool passwordShown_ = false;
    QScrollArea *scroll_ = nullptr;
    QWidget *content_ = nullptr;
    QSpacerItem *top_ = nullptr; // centres the form as it stands without messages
    QWidget *brandWide_ = nullptr;
    QWidget *brandRow_ = nullptr;
    QLineEdit *login_ = nullptr;
    QLabel *loginError_ = nullptr;
    QLineEdit *password_ = nullptr;
    QLabel *passwordError_ = nullptr;
    QAction *toggle_ = nullptr;
    QLineEdit *code_ = nullptr;
    QLabel *codeCounter_ = nullptr;
    QWidget *codeRow_ = nullptr;
    QCheckBox *remember_ = nullptr;
    QPushButton *signIn_ = nullptr;
    Spinner *signInSpinner_ = nullptr;
    QPushButton *create_ = nullptr;
    QPushButton *forgot_ = nullptr;
    QPushButton *qr_ = nullptr;
    QPushButton *twoStep_ = nullptr;
};

} // namespace pevra
