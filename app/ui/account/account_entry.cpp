/*
 * Provides the form for creating an account or recovering one, the checks of its fields, and the
 * dialog that shows new recovery codes. AccountEntry builds either form from one flag; submit()
 * validates, sends the request, hands the reply to the controller and waits for the codes to be
 * acknowledged before it asks to close. showAccountEntry() puts the form in a layer, which its
 * busyChanged signal locks during a request and its closeRequested signal finishes. Passwords and
 * the code are cleared on success, on closing and on destruction, but stay in place after a
 * failure so the user can try again.
 */
#include "ui/account/account_entry.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/model/readers.h"
#include "ui/account/form_kit.h"
#include "ui/kit/design.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pevra {

namespace {

const QString kRequestFailed = QStringLiteral("Не удалось выполнить запрос. Повторите попытку.");

// Drops dashes and white space and lowers the case, so "ABCDE-12345" becomes "abcde12345". The
// result serves the check alone; submit() sends the code trimmed but otherwise as typed.
QString normalizedCode(const QString &value) {
    static const QRegularExpression kDrop(QStringLiteral("[-\\s]"));
    QString s = value.toLower();
    s.remove(kDrop);
    return s;
}

} // namespace

std::optional<QString> validateUsername(const QString &value) {
    // One letter followed by 2 to 23 letters, digits or underscores makes 3 to 24 characters:
    // "a_1" passes, "1ab" does not. Blanks around the value are ignored, and submit() trims them
    // too.
    static const QRegularExpression kRule(QStringLiteral("\\A[a-zA-Z][a-zA-Z0-9_]{2,23}\\z"));
    if (kRule.match(value.trimmed()).hasMatch()) return std::nullopt;
    return QStringLiteral("Логин: 3–24 латинские буквы, цифры или _");
}

std::optional<QString> validatePassword(const QString &value) {
    // The value is not trimmed, so blanks count, and submit() sends them as well. QString counts
    // UTF-16 units: a character outside the basic plane, such as most emoji, counts as two.
    if (value.size() >= 10 && value.size() <= 128) return std::nullopt;
    return QStringLiteral("Пароль: от 10 до 128 символов");
}

std::optional<QString> validateRecoveryCode(const QString &value) {
    // Exactly 20 hexadecimal digits once dashes, blanks and case are evened out.
    static const QRegularExpression kRule(QStringLiteral("\\A[a-f0-9]{20}\\z"));
    if (kRule.match(normalizedCode(value)).hasMatch()) return std::nullopt;
    return QStringLiteral("Введите резервный код из 20 символов");
}

AccountEntry::AccountEntry(PevraController *controller, bool recover, QWidget *parent)
    : QWidget(parent), controller_(controller), recover_(recover) {
    setObjectName(QStringLiteral("account-entry"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QScrollArea *scroll = formScroll(this);
    QWidget *page = scroll->widget();
    outer->addWidget(scroll);
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(22, 18, 22, 18);
    v->setSpacing(10);

    const QString title = recover ? QStringLiteral("Восстановить доступ") : QStringLiteral("Создать аккаунт");
    v->addWidget(formTitleRow(title, page, [this] {
        // No closing from the title row while a request runs.
        if (!busy_) emit closeRequested();
    }, &close_));
    v->addWidget(formLabel(recover ? QStringLiteral("Введите резервный код. После восстановления другие сеансы и прежние ключи входа будут отозваны.")
                                    : QStringLiteral("Один аккаунт для приложения, телефона и веб-версии."),
                            page, "muted"));

    const Field login = addField(v, QStringLiteral("Логин"), QStringLiteral("username"), page, false);
    login_ = login.edit;
    loginError_ = login.error;
    // Exactly one of name_ and code_ is created; the other stays null together with its error
    // label. The rest of the class tests for null instead of asking for the mode.
    if (!recover) {
        const Field name = addField(v, QStringLiteral("Имя"), QStringLiteral("name"), page, false);
        name_ = name.edit;
        name_->setMaxLength(60);
        nameError_ = name.error;
    } else {
        const Field code = addField(v, QStringLiteral("Резервный код"), QStringLiteral("recovery-code"), page, true);
        code_ = code.edit;
        codeError_ = code.error;
    }
    const Field password = addField(v, QStringLiteral("Новый пароль"), QStringLiteral("new-password"), page, true);
    password_ = password.edit;
    passwordError_ = password.error;
    // Added without an icon; syncEye() supplies it along with the tooltip.
    toggle_ = password_->addAction(QIcon(), QLineEdit::TrailingPosition);
    toggle_->setObjectName(QStringLiteral("password-toggle"));
    // Applies passwordShown_ to the icon, the tooltip and both password fields, so that the two
    // are always shown or hidden together.
    const auto syncEye = [this] {
        const PevraColors c = PevraColors::of(this);
        toggle_->setIcon(QIcon(QPixmap::fromImage(
            GIcon::image(passwordShown_ ? QStringLiteral("eye") : QStringLiteral("lock"), 18, c.muted(), 1.8, devicePixelRatioF()))));
        toggle_->setToolTip(passwordShown_ ? QStringLiteral("Скрыть пароль") : QStringLiteral("Показать пароль"));
        const auto mode = passwordShown_ ? QLineEdit::Normal : QLineEdit::Password;
        password_->setEchoMode(mode);
        confirm_->setEchoMode(mode);
    };
    const Field confirm = addField(v, QStringLiteral("Повторите пароль"), QStringLiteral("confirm-password"), page, true);
    confirm_ = confirm.edit;
    confirmError_ = confirm.error;
    // The first call has to wait until here, because syncEye() also uses confirm_.
    syncEye();
    connect(toggle_, &QAction::triggered, this, [this, syncEye] {
        passwordShown_ = !passwordShown_;
        syncEye();
    });
    connect(confirm_, &QLineEdit::returnPressed, this, [this] {
        // A QCoro task starts at once and runs on after the task object goes out of scope, so
        // nothing has to wait for it here. The busy check in submit() absorbs a repeated Enter.
        auto task = submit();
        Q_UNUSED(task);
    });
    for (QLabel *l : {loginError_, nameError_, passwordError_, confirmError_, codeError_})
        if (l) fieldErrors_ << l;

    remember_ = new QCheckBox(QStringLiteral("Запомнить вход"), page);
    remember_->setObjectName(QStringLiteral("remember"));
    remember_->setChecked(true);
    v->addWidget(remember_);
    error_ = formLabel(QString(), page, "error");
    error_->setObjectName(QStringLiteral("entry-error"));
    error_->hide();
    v->addWidget(error_);
    submit_ = formFilledButton(title, QStringLiteral("entry-submit"), page);
    v->addWidget(submit_);
    connect(submit_, &QPushButton::clicked, this, [this] {
        auto task = submit();
        Q_UNUSED(task);
    });
    v->addStretch(1);
}

// The fields still exist at this point, as QWidget deletes its children after this body has run.
AccountEntry::~AccountEntry() { clearSecrets(); }

// The text is looked at as well because isVisible() is also false while a parent is hidden; an
// error in a form not on screen is still returned.
QString AccountEntry::error() const { return error_->isVisible() || !error_->text().isEmpty() ? error_->text() : QString(); }

void AccountEntry::clearSecrets() {
    for (QLineEdit *e : {password_, confirm_, code_})
        if (e) e->clear();
}

// show() stands on the left of each "&& ok", so it runs even after an earlier failure and all
// wrong fields are marked in one pass. With the operands swapped, the checks would stop at the
// first wrong field. A field that passes has its old message removed.
bool AccountEntry::validate() {
    const auto show = [](QLabel *label, const std::optional<QString> &problem) {
        label->setText(problem.value_or(QString()));
        label->setVisible(problem.has_value());
        return !problem;
    };
    bool ok = show(loginError_, validateUsername(login_->text()));
    if (name_)
        ok = show(nameError_, name_->text().trimmed().isEmpty() ? std::optional(QStringLiteral("Введите имя")) : std::nullopt) && ok;
    if (code_) ok = show(codeError_, validateRecoveryCode(code_->text())) && ok;
    ok = show(passwordError_, validatePassword(password_->text())) && ok;
    ok = show(confirmError_, confirm_->text() == password_->text() ? std::nullopt
                                                                    : std::optional(QStringLiteral("Пароли не совпадают"))) && ok;
    return ok;
}

void AccountEntry::setBusy(bool busy) {
    busy_ = busy;
    // The null test skips the field that the current mode does not have.
    for (QWidget *w : std::initializer_list<QWidget *>{login_, name_, password_, confirm_, code_, remember_, close_, submit_})
        if (w) w->setEnabled(!busy);
    submit_->setText(busy ? QStringLiteral("Проверяем…")
                          : recover_ ? QStringLiteral("Восстановить доступ") : QStringLiteral("Создать аккаунт"));
    // showAccountEntry() locks and unlocks the layer on this signal.
    emit busyChanged(busy);
}

QCoro::Task<void> AccountEntry::submit() {
    if (busy_ || !controller_) co_return;
    if (!validate()) co_return;
    setBusy(true);
    error_->clear();
    error_->hide();
    // The form may be destroyed during an await. After one, members may be touched only once self
    // has been tested; the controller has its own copy for the same reason.
    const QPointer<AccountEntry> self(this);
    const QPointer<PevraController> controller = controller_;
    PevraApi *api = controller->api();
    // The choice holds for this attempt only: a failure puts the earlier value back, so a later
    // sign-in of another kind is not left unremembered.
    const bool persistedBefore = api->persistSession();
    // Set before the request, so that it is already in force when acceptAuthentication() handles
    // the reply.
    api->setPersistSession(remember_->isChecked());
    // The values are copied out of the fields before the first await. The user name is trimmed,
    // the password is sent exactly as typed.
    QJsonObject body{{QStringLiteral("username"), login_->text().trimmed()}, {QStringLiteral("password"), password_->text()}};
    if (recover_) body.insert(QStringLiteral("code"), code_->text().trimmed());
    else body.insert(QStringLiteral("name"), name_->text().trimmed());
    const QString path = recover_ ? QStringLiteral("/api/recover") : QStringLiteral("/api/register");
    std::optional<QString> failure;
    try {
        const QJsonValue data(body);
        const QJsonObject response = co_await api->request(path, data, QStringLiteral("POST"));
        if (!controller) co_return;
        co_await controller->acceptAuthentication(response);
        if (!self) co_return;
        // Done as soon as the account is accepted, so the fields are already empty while the codes
        // are on screen.
        clearSecrets();
        QStringList codes;
        for (const QJsonValue &c : response.value(QStringLiteral("recoveryCodes")).toArray()) codes << text(c);
        if (!codes.isEmpty()) {
            FormLayer *dialog = showRecoveryCodes(this, codes);
            // The label in the dialog holds the codes by now, so this list is emptied before the
            // wait rather than kept in the coroutine frame until the dialog closes.
            codes.fill(QString());
            codes.clear();
            // The form stays disabled behind the codes until they are acknowledged.
            co_await dialog->closed();
            if (!self) co_return;
        }
        // Reset directly instead of through setBusy(), so the fields are not enabled again and no
        // busyChanged is sent just as the form asks to close.
        busy_ = false;
        emit closeRequested();
        co_return;
    } catch (const ApiError &error) {
        failure = error.message();
    } catch (const std::exception &) {
        // Other exceptions carry no text meant for the user, so a general message replaces them.
        failure = kRequestFailed;
    }
    // Restored only while nobody is signed in: if the failure came after the session was set up,
    // the choice stays with that session. Comparing the pointers first makes sure that the API
    // object is still the controller's current one.
    if (controller && !controller->me() && controller->api() == api) api->setPersistSession(persistedBefore);
    if (!self) co_return;
    error_->setText(failure.value_or(kRequestFailed));
    error_->show();
    // Unlocks the form with its input intact for another try.
    setBusy(false);
}

FormLayer *showAccountEntry(QWidget *context, PevraController *controller, bool recover, std::function<void()> onClosed) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 460, false);
    layer->setObjectName(recover ? QStringLiteral("recover-layer") : QStringLiteral("register-layer"));
    auto *entry = new AccountEntry(controller, recover, layer->panel());
    entry->setMaximumHeight(760);
    // Leaves 60 pixels of the host free within the bounds 360 and 560: a host 700 high gives 560,
    // one of 500 gives 440, and one of 380 gives 360.
    entry->setMinimumHeight(std::min(560, std::max(360, layerHost(context)->height() - 60)));
    layer->panelLayout()->addWidget(entry);
    layer->setOnClosed(std::move(onClosed));
    QObject::connect(entry, &AccountEntry::busyChanged, layer, [layer](bool busy) { layer->setLocked(busy); });
    QObject::connect(entry, &AccountEntry::closeRequested, layer, [layer, entry] {
        // Cleared here as well because the user can close the form with the fields filled in,
        // without a submit.
        entry->clearSecrets();
        layer->finish();
    });
    // Closing by dismissal does not go through closeRequested, so it needs its own clearing.
    QObject::connect(layer, &ModalLayer::dismissed, entry, &AccountEntry::clearSecrets);
    layer->settle();
    // Relies on addField() using the key "username" as the object name of the edit field; the
    // result is used without a null check.
    entry->findChild<QLineEdit *>(QStringLiteral("username"))->setFocus();
    return layer;
}

// Returns at once with the layer open. submit() awaits the layer's closed(), while other callers
// can pass onClosed.
FormLayer *showRecoveryCodes(QWidget *context, const QStringList &codes, std::function<void()> onClosed) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 440, false);
    layer->setObjectName(QStringLiteral("recovery-codes"));
    // Neither Escape nor a click outside closes it: only the acknowledgement does.
    layer->setLocked(true);
    layer->setOnClosed(std::move(onClosed));
    QWidget *panel = layer->panel();
    auto *v = layer->panelLayout();
    v->setContentsMargins(22, 20, 22, 16);
    v->setSpacing(0);
    v->addWidget(formTitleRow(QStringLiteral("Резервные коды"), panel, {}));
    v->addSpacing(12);
    v->addWidget(formLabel(QStringLiteral("Сохраните коды в своём менеджере паролей или запишите в безопасном месте. "
                                           "Каждый код действует один раз. Не отправляйте коды другим людям."),
                            panel, "muted"));
    v->addSpacing(16);
    // The label is the dialog's one holder of the codes, one per line; the copy button reads them
    // back from it.
    auto *list = formLabel(codes.join(QLatin1Char('\n')), panel);
    list->setObjectName(QStringLiteral("codes"));
    list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono(QStringLiteral("monospace"));
    // The hint makes Qt pick some fixed-pitch font where no family is called "monospace".
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(17);
    list->setFont(mono);
    list->setStyleSheet(QStringLiteral("QLabel { line-height: 170%; }"));
    list->setMinimumWidth(360);
    v->addWidget(list);
    v->addSpacing(14);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *copy = formTextButton(QStringLiteral("Копировать"), QStringLiteral("codes-copy"), panel);
    auto *done = formFilledButton(QStringLiteral("Сохранил(а)"), QStringLiteral("codes-done"), panel);
    done->setMinimumWidth(130);
    row->addWidget(copy);
    row->addWidget(done);
    v->addLayout(row);
    QObject::connect(copy, &QPushButton::clicked, list, [list] { QApplication::clipboard()->setText(list->text()); });
    QObject::connect(done, &QPushButton::clicked, layer, [layer, list] {
        // Emptied before the layer finishes, so the text does not linger in the label until the
        // widgets are deleted.
        list->clear();
        layer->finish();
    });
    layer->settle();
    return layer;
}

} // namespace pevra
