/*
 * Shows the account's protection settings and carries out changes to them. The panel keeps the
 * last server answer in security_ and rebuild() derives the whole list from it, so a change
 * becomes visible by sending a request and then running reload(), not by editing widgets.
 * Password-protected changes go through sensitiveForm(), which collects fields, runs a submit
 * coroutine and stays open on failure; requestWith() makes the plain submits. Coroutines here may
 * outlive the widget that began them, so they hold QPointer copies and test them after an await
 * before touching the panel.
 */
#include "ui/account/account_security.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/account/account_entry.h"
#include "ui/account/form_kit.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLineEdit>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace pevra {

namespace {

// ApiError carries its own display text, so it is looked for first; the cast is needed because
// callers catch by std::exception. Other exceptions fall back to what(), read as UTF-8.
QString failureText(const std::exception &e) {
    if (const auto *api = dynamic_cast<const ApiError *>(&e)) return api->message();
    return QString::fromUtf8(e.what());
}

// One row of the list: icon, title and subtitle, and an optional trailing widget.
QWidget *tile(QWidget *parent, const QString &name, const QString &icon, const QString &title, const QString &subtitle,
              QWidget *trailing = nullptr, std::optional<QColor> tint = std::nullopt) {
    const PevraColors c = PevraColors::of(parent);
    // The row is a QPushButton returned as QWidget, which is why callers can static_cast the
    // result back and connect to clicked. A row left unconnected, such as a passkey, acts only
    // through its trailing button.
    auto *row = new QPushButton(parent);
    row->setObjectName(name);
    row->setProperty("flat", true);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(58);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    h->setSpacing(14);
    h->addWidget(new GIcon(icon, 22, tint.value_or(c.accent()), 1.8, row));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *t = formLabel(title, row, nullptr, 15);
    // Lets the mouse reach the button underneath rather than the label lying on top of it.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (tint) t->setStyleSheet(QStringLiteral("color: %1;").arg(tint->name()));
    texts->addWidget(t);
    if (!subtitle.isEmpty()) {
        auto *s = formLabel(subtitle, row, "muted", 12);
        s->setObjectName(name + QStringLiteral("-subtitle"));
        s->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(s);
    }
    h->addLayout(texts, 1);
    if (trailing) {
        // Callers may create the trailing widget without a parent; from here the row owns it and
        // deletes it with itself.
        trailing->setParent(row);
        h->addWidget(trailing);
    }
    return row;
}

// Parameters are taken by value because the coroutine frame keeps copies of them, whereas
// references could dangle across the suspension. The throw for a vanished controller is stored in
// the task and reaches the caller at its co_await, so it is handled like a failed request.
QCoro::Task<QJsonObject> send(QPointer<PevraController> controller, QString path, std::optional<QJsonValue> body, QString method) {
    if (!controller) throw ApiError(0, QStringLiteral("Войдите в аккаунт"));
    co_return co_await controller->api()->request(path, body, method);
}

} // namespace

// ---- sensitive form ----------------------------------------------------------------------------

QCoro::Task<std::optional<QJsonObject>> sensitiveForm(QWidget *context, QList<SecureField> fields, SensitiveSubmit submit,
                                                      QString title, QString warning, QString confirmLabel) {
    // Without a parent there is nothing to show the dialog over; callers see this as a
    // cancellation.
    if (!context) co_return std::nullopt;
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 444, false);
    layer->setObjectName(QStringLiteral("sensitive-form"));
    // Shared with the submit coroutine started by the button, which fills it before closing the
    // layer; it stays empty on a cancel. It lives outside the layer, so it can still be read once
    // the layer is gone.
    auto result = std::make_shared<std::optional<QJsonObject>>();
    QWidget *panel = layer->panel();
    auto *v = layer->panelLayout();
    v->setContentsMargins(22, 18, 22, 16);
    v->setSpacing(0);
    v->addWidget(formTitleRow(title, panel, {}));
    v->addSpacing(12);
    if (!warning.isEmpty()) {
        auto *w = formLabel(warning, panel, "muted");
        w->setObjectName(QStringLiteral("sensitive-warning"));
        w->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addWidget(w);
        v->addSpacing(16);
    }
    QList<Field> inputs;
    for (const SecureField &f : fields) {
        Field input = addField(v, f.label, QStringLiteral("field-") + f.key, panel, f.obscured);
        // With a limit of 6, as the authenticator codes use, the editor takes no seventh
        // character; fields without a limit keep Qt's default.
        if (f.maxLength) input.edit->setMaxLength(*f.maxLength);
        inputs << input;
        v->addSpacing(12);
    }
    auto *error = formLabel(QString(), panel, "error");
    error->setObjectName(QStringLiteral("sensitive-error"));
    error->hide();
    v->addWidget(error);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = formTextButton(QStringLiteral("Отмена"), QStringLiteral("sensitive-cancel"), panel);
    auto *confirm = formFilledButton(confirmLabel, QStringLiteral("sensitive-confirm"), panel);
    confirm->setMinimumWidth(140);
    row->addWidget(cancel);
    row->addWidget(confirm);
    v->addSpacing(6);
    v->addLayout(row);
    // Whatever closes the dialog, the typed secrets go with it.
    const auto wipe = [inputs] {
        for (const Field &f : inputs) f.edit->clear();
    };
    // A successful submit does not rely on this signal: that path calls wipe() itself before
    // finish().
    QObject::connect(layer, &ModalLayer::dismissed, layer, wipe);
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer, wipe] {
        wipe();
        layer->dismiss();
    });
    const QPointer<FormLayer> guard(layer);
    // Called with true before the submit and with false only after a failure; a success closes the
    // layer while it is still busy.
    const auto setBusy = [=](bool busy) {
        layer->setLocked(busy);
        cancel->setEnabled(!busy);
        confirm->setEnabled(!busy);
        confirm->setText(busy ? QStringLiteral("Проверяем…") : confirmLabel);
        for (const Field &f : inputs) f.edit->setEnabled(!busy);
    };
    QObject::connect(confirm, &QPushButton::clicked, layer, [=] {
        bool ok = true;
        QJsonObject values;
        // The loop does not stop at the first empty field, so each one gets its own message and a
        // field filled since the last try loses its old one. With the second of three fields
        // empty, only that one is marked and ok ends false. Text is not trimmed, so a single space
        // counts as filled.
        for (qsizetype i = 0; i < inputs.size(); ++i) {
            const QString value = inputs[i].edit->text();
            inputs[i].setError(value.isEmpty() ? QStringLiteral("Заполните поле") : QString());
            ok = ok && !value.isEmpty();
            values.insert(fields[i].key, value);
        }
        if (!ok) return;
        error->hide();
        setBusy(true);
        // This lambda captures nothing and takes everything as parameters: captures would live in
        // the closure, a temporary destroyed at the end of the statement, while parameters are
        // copied into the coroutine frame and survive the await.
        [](QPointer<FormLayer> guard, SensitiveSubmit submit, QJsonObject values, std::shared_ptr<std::optional<QJsonObject>> result,
           std::function<void(bool)> setBusy, std::function<void()> wipe, QPointer<QLabel> error) -> QCoro::Task<void> {
            std::optional<QString> failure;
            try {
                // submit is this frame's own copy, so a submit that is itself a capturing
                // coroutine lambda keeps its closure until it has finished.
                auto pending = submit(values);
                QJsonObject answer = co_await std::move(pending);
                values = QJsonObject();
                if (!guard) co_return;
                *result = std::move(answer);
                // The result is already stored at this point, because closing the layer is what
                // resumes the outer coroutine that reads it.
                wipe();
                guard->finish();
                co_return;
            } catch (const std::exception &e) {
                failure = failureText(e);
            }
            values = QJsonObject();
            // The error label and the edits used by setBusy belong to the layer, so this one test
            // covers them all.
            if (!guard) co_return;
            // After a failure the fields keep their text, so the user can correct one and press
            // the button again.
            error->setText(*failure);
            error->show();
            setBusy(false);
        }(guard, submit, values, result, setBusy, wipe, error);
    });
    layer->settle();
    if (!inputs.isEmpty()) inputs.first().edit->setFocus();
    // From here on only the shared result is used, not the layer, which may already be destroyed.
    co_await layer->closed();
    co_return std::move(*result);
}

// ---- panel -------------------------------------------------------------------------------------

AccountSecurityPanel::AccountSecurityPanel(PevraController *controller, QWidget *parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("account-security"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(22, 18, 22, 18);
    v->setSpacing(10);
    v->addWidget(formTitleRow(QStringLiteral("Безопасность аккаунта"), this, [this] { emit closeRequested(); }));
    status_ = formLabel(QString(), this, "error");
    status_->setObjectName(QStringLiteral("security-status"));
    v->addWidget(status_);
    list_ = new QWidget(this);
    new QVBoxLayout(list_);
    list_->layout()->setContentsMargins(0, 0, 0, 0);
    list_->layout()->setSpacing(2);
    v->addWidget(list_);
    v->addStretch(1);
    // The list is drawn from an empty security_ first, with loading_ still true, so the panel has
    // its rows before the answer arrives. status_ and list_ must exist by now.
    rebuild();
    detach(reload());
}

// Throws away the old rows and makes new ones from security_, loading_ and error_. Rows are not
// patched in place, so a pointer to one must not be kept across a call.
void AccountSecurityPanel::rebuild() {
    const PevraColors c = PevraColors::of(this);
    // An error takes precedence over the loading text; with neither, the line is hidden and the
    // text set here does not show.
    status_->setVisible(loading_ || error_.has_value());
    status_->setProperty("role", error_ ? "error" : "muted");
    status_->setText(error_ ? *error_ : QStringLiteral("Загрузка…"));
    // Qt does not re-evaluate style sheet selectors when a dynamic property changes, so the label
    // is repolished to pick up its new role.
    status_->style()->unpolish(status_);
    status_->style()->polish(status_);
    auto *layout = static_cast<QVBoxLayout *>(list_->layout());
    // takeAt() hands over the layout item but does not delete its widget, so both are deleted by
    // hand.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto *password = tile(list_, QStringLiteral("security-password"), QStringLiteral("lock"), QStringLiteral("Изменить пароль"),
                          QStringLiteral("С возможностью завершить другие сеансы"));
    connect(static_cast<QPushButton *>(password), &QPushButton::clicked, this, [this] { detach(changePassword()); });
    layout->addWidget(password);

    // The state counts as on if either the flag() reader or a plain JSON boolean says so.
    const bool totp = flag(security_.value(QStringLiteral("totp"))) || security_.value(QStringLiteral("totp")).toBool();
    auto *toggle = new SwitchBox;
    toggle->setObjectName(QStringLiteral("security-totp-switch"));
    // Set before toggled is connected below, so displaying the server's state does not start a
    // change.
    toggle->setChecked(totp);
    toggle->setEnabled(!loading_);
    auto *twoStep = tile(list_, QStringLiteral("security-totp"), QStringLiteral("shield"), QStringLiteral("Двухэтапная проверка"),
                         totp ? QStringLiteral("Включена") : QStringLiteral("Код из приложения-аутентификатора"), toggle);
    connect(toggle, &QCheckBox::toggled, this, [this, toggle](bool wanted) {
        // The switch shows the server's state; it changes only through a reload.
        const QSignalBlocker block(toggle);
        // wanted is the state the user asked for. Going from off to on gives wanted = true: the
        // box is set back to off with its signals blocked, which keeps this handler from running
        // again, and the dialog for turning it on opens.
        toggle->setChecked(!wanted);
        detach(switchTwoStep(wanted));
    });
    // A click on the row goes through the switch, so it takes the same path as a click on the
    // switch itself and is ignored while loading has it disabled.
    connect(static_cast<QPushButton *>(twoStep), &QPushButton::clicked, toggle, [toggle] {
        if (toggle->isEnabled()) toggle->toggle();
    });
    layout->addWidget(twoStep);

    auto *codes = tile(list_, QStringLiteral("security-recovery"), QStringLiteral("key"), QStringLiteral("Новые резервные коды"),
                       QStringLiteral("Осталось кодов: ") + QString::number(number(security_.value(QStringLiteral("recovery_remaining")))));
    connect(static_cast<QPushButton *>(codes), &QPushButton::clicked, this, [this] { detach(renewRecoveryCodes()); });
    layout->addWidget(codes);

    const QList<QJsonObject> passkeys = objects(security_.value(QStringLiteral("passkeys")));
    if (!passkeys.isEmpty()) {
        auto *heading = formLabel(QStringLiteral("Ключи доступа"), list_, "muted", 13, true);
        heading->setObjectName(QStringLiteral("security-passkeys"));
        layout->addWidget(heading);
        for (const QJsonObject &p : passkeys) {
            // Copied for the handler, since the list being iterated is local to this call and the
            // button outlives it.
            const QJsonObject passkey = p;
            auto *remove = new GButton(QStringLiteral("delete"), QStringLiteral("Удалить ключ"), [this, passkey] { detach(removePasskey(passkey)); });
            remove->setObjectName(QStringLiteral("passkey-remove"));
            layout->addWidget(tile(list_, QStringLiteral("security-passkey"), QStringLiteral("key"), text(p.value(QStringLiteral("name"))),
                                   dateLabel(number(p.value(QStringLiteral("created_at")))), remove));
        }
    }
    const qint64 deleteAt = number(security_.value(QStringLiteral("delete_at")));
    // A time below 1 is treated as no deletion scheduled. The branches exclude each other: the
    // list has either the row that schedules a deletion or the row that shows its date with a
    // button to undo it.
    if (deleteAt < 1) {
        auto *del = tile(list_, QStringLiteral("security-delete"), QStringLiteral("delete"), QStringLiteral("Удалить аккаунт"), {},
                         nullptr, QColor(0xD9, 0x47, 0x5A));
        connect(static_cast<QPushButton *>(del), &QPushButton::clicked, this, [this] { detach(scheduleDeletion()); });
        layout->addWidget(del);
    } else {
        auto *undo = formTextButton(QStringLiteral("Отменить удаление"), QStringLiteral("security-undelete"), nullptr);
        connect(undo, &QPushButton::clicked, this, [this] { detach(cancelDeletion()); });
        layout->addWidget(tile(list_, QStringLiteral("security-scheduled"), QStringLiteral("delete"),
                               QStringLiteral("Удаление запланировано: ") + dateLabel(deleteAt), {}, undo, QColor(0xD9, 0x47, 0x5A)));
    }
    Q_UNUSED(c);
    // The number of rows may have changed, so the host of the panel gets a chance to resize.
    emit contentChanged();
}

// Redraws twice: before the request, with the switch disabled, and after it. A failure leaves
// security_ as it was, so the rows go on showing the last known state beside the error text.
QCoro::Task<void> AccountSecurityPanel::reload() {
    const QPointer<AccountSecurityPanel> self(this);
    loading_ = true;
    rebuild();
    try {
        auto request = send(controller_, QStringLiteral("/api/account/security"), std::nullopt, QStringLiteral("GET"));
        const QJsonObject security = co_await std::move(request);
        // The panel may have been closed during the request, and then its members can no longer be
        // touched.
        if (!self) co_return;
        security_ = security;
    } catch (const std::exception &e) {
        if (!self) co_return;
        error_ = failureText(e);
    }
    loading_ = false;
    rebuild();
}

// Submits of the forms below: a request with the form's values (plus extra members).
static SensitiveSubmit requestWith(QPointer<PevraController> controller, QString path, QString method, QJsonObject extra = {}) {
    return [controller, path, method, extra](QJsonObject values) -> QCoro::Task<QJsonObject> {
        // Where a key occurs in both objects, extra wins, since insert() replaces. For a passkey
        // removal, the form gives password and extra gives id, and the body carries both.
        for (auto it = extra.begin(); it != extra.end(); ++it) values.insert(it.key(), it.value());
        const QJsonValue body(values);
        co_return co_await send(controller, path, body, method);
    };
}

// Unlike the changes below it runs no reload(), as the password row shows only fixed text.
QCoro::Task<void> AccountSecurityPanel::changePassword() {
    const QPointer<PevraController> controller = controller_;
    const QList<SecureField> fields{SecureField(QStringLiteral("oldPassword"), QStringLiteral("Текущий пароль")),
                                    SecureField(QStringLiteral("password"), QStringLiteral("Новый пароль")),
                                    SecureField(QStringLiteral("confirmation"), QStringLiteral("Повторите новый пароль"))};
    // The local checks run inside the submit, so their ApiError lands in the dialog's error line
    // just like a server refusal and the form stays open. An unacceptable password is reported
    // before a mismatch. The confirmation is compared here and not sent.
    const SensitiveSubmit submit = [controller](QJsonObject values) -> QCoro::Task<QJsonObject> {
        const QString password = values.value(QStringLiteral("password")).toString();
        if (const auto problem = validatePassword(password)) throw ApiError(400, *problem);
        if (password != values.value(QStringLiteral("confirmation")).toString())
            throw ApiError(400, QStringLiteral("Пароли не совпадают"));
        // Other sessions always end.
        const QJsonValue body(QJsonObject{{QStringLiteral("oldPassword"), values.value(QStringLiteral("oldPassword"))},
                                          {QStringLiteral("password"), password},
                                          {QStringLiteral("revokeOthers"), true}});
        co_return co_await send(controller, QStringLiteral("/api/account/password"), body, QStringLiteral("PATCH"));
    };
    auto form = sensitiveForm(this, fields, submit, QStringLiteral("Изменить пароль"),
                              QStringLiteral("После изменения другие сеансы будут завершены."));
    co_await std::move(form);
}

// Enabling takes two dialogs: the password is exchanged for a key, then a code made with that key
// is sent. Disabling takes one. While the panel exists, reload() follows even a cancel, because
// the switch was put back before this call and only fresh state can move it.
QCoro::Task<void> AccountSecurityPanel::switchTwoStep(bool enable) {
    const QPointer<AccountSecurityPanel> self(this);
    const QPointer<PevraController> controller = controller_;
    if (enable) {
        const QList<SecureField> fields{SecureField(QStringLiteral("password"), QStringLiteral("Пароль"))};
        const SensitiveSubmit submit = requestWith(controller, QStringLiteral("/api/account/totp/setup"), QStringLiteral("POST"));
        auto form = sensitiveForm(this, fields, submit, QStringLiteral("Включить двухэтапную проверку"));
        std::optional<QJsonObject> setup = co_await std::move(form);
        // self is tested as well, since the panel is the parent of the second dialog. A cancelled
        // first step gives no setup and skips it.
        if (setup && self) {
            // The shared key lives only in this dialog's text.
            QString warning = QStringLiteral("Добавьте аккаунт в приложении-аутентификаторе вручную. Секретный ключ:\n") +
                              text(setup->value(QStringLiteral("secret"))) +
                              QStringLiteral("\n\nЗатем введите сгенерированный шестизначный код.");
            setup.reset();
            // The code is typed unobscured and limited to six characters, matching the six digits
            // the warning asks for.
            const QList<SecureField> codeFields{SecureField(QStringLiteral("code"), QStringLiteral("Код"), false, 6)};
            const SensitiveSubmit enableSubmit =
                requestWith(controller, QStringLiteral("/api/account/totp/enable"), QStringLiteral("POST"));
            auto second = sensitiveForm(this, codeFields, enableSubmit, QStringLiteral("Подключить аутентификатор"), warning);
            warning.fill(QLatin1Char(' '));
            co_await std::move(second);
        }
    } else {
        const QList<SecureField> fields{SecureField(QStringLiteral("password"), QStringLiteral("Пароль")),
                                        SecureField(QStringLiteral("code"), QStringLiteral("Код из аутентификатора"), false, 6)};
        const SensitiveSubmit submit = requestWith(controller, QStringLiteral("/api/account/totp"), QStringLiteral("DELETE"));
        auto form = sensitiveForm(this, fields, submit, QStringLiteral("Отключить двухэтапную проверку?"));
        co_await std::move(form);
    }
    if (self) co_await reload();
}

// A cancel returns without a reload, as no new codes were issued to this panel. Otherwise the
// codes stay on screen until their dialog is closed, and only then does reload() update the
// remaining count.
QCoro::Task<void> AccountSecurityPanel::renewRecoveryCodes() {
    const QPointer<AccountSecurityPanel> self(this);
    const QList<SecureField> fields{SecureField(QStringLiteral("password"), QStringLiteral("Текущий пароль"))};
    const SensitiveSubmit submit = requestWith(controller_, QStringLiteral("/api/account/recovery"), QStringLiteral("POST"));
    auto form = sensitiveForm(this, fields, submit, QStringLiteral("Новые резервные коды"),
                              QStringLiteral("Прежние резервные коды перестанут действовать."));
    std::optional<QJsonObject> result = co_await std::move(form);
    if (!result || !self) co_return;
    QStringList codes;
    for (const QJsonValue &c : result->value(QStringLiteral("codes")).toArray()) codes << text(c);
    result.reset();
    FormLayer *dialog = showRecoveryCodes(this, codes);
    codes.clear();
    auto closed = dialog->closed();
    co_await std::move(closed);
    if (self) co_await reload();
}

// Takes the passkey by value, because a rebuild can delete the row it came from while the dialog
// is still open.
QCoro::Task<void> AccountSecurityPanel::removePasskey(QJsonObject passkey) {
    const QPointer<AccountSecurityPanel> self(this);
    const QList<SecureField> fields{SecureField(QStringLiteral("password"), QStringLiteral("Текущий пароль"))};
    const SensitiveSubmit submit = requestWith(controller_, QStringLiteral("/api/passkeys"), QStringLiteral("DELETE"),
                                               QJsonObject{{QStringLiteral("id"), passkey.value(QStringLiteral("id"))}});
    const QString warning = QStringLiteral("Удаление ключа «") + text(passkey.value(QStringLiteral("name"))) +
                            QStringLiteral("» отменит вход с его помощью.");
    auto form = sensitiveForm(this, fields, submit, QStringLiteral("Удалить ключ доступа?"), warning);
    co_await std::move(form);
    if (self) co_await reload();
}

// The outcome is not passed to the panel directly: reload() fetches delete_at, from which
// rebuild() picks the row to show.
QCoro::Task<void> AccountSecurityPanel::scheduleDeletion() {
    const QPointer<AccountSecurityPanel> self(this);
    const QList<SecureField> fields{SecureField(QStringLiteral("password"), QStringLiteral("Текущий пароль"))};
    const SensitiveSubmit submit = requestWith(controller_, QStringLiteral("/api/account/delete"), QStringLiteral("POST"));
    auto form = sensitiveForm(this, fields, submit, QStringLiteral("Запланировать удаление аккаунта?"),
                              QStringLiteral("Аккаунт будет удалён через 7 дней. До этого удаление можно отменить. Другие сеансы "
                                             "завершатся. Сначала передайте права на свои группы."),
                              QStringLiteral("Запланировать удаление"));
    co_await std::move(form);
    if (self) co_await reload();
}

// The one change here that asks for no password. It has no dialog to show an error in, so failures
// go to the controller's report(), and the state is fetched again either way.
QCoro::Task<void> AccountSecurityPanel::cancelDeletion() {
    const QPointer<AccountSecurityPanel> self(this);
    const QPointer<PevraController> controller = controller_;
    try {
        auto request = send(controller, QStringLiteral("/api/account/delete"), std::nullopt, QStringLiteral("DELETE"));
        co_await std::move(request);
    } catch (const std::exception &e) {
        if (controller) controller->report(e);
    }
    if (self) co_await reload();
}

FormLayer *showAccountSecurity(QWidget *context, PevraController *controller) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 550, true);
    layer->setObjectName(QStringLiteral("account-security-layer"));
    auto *panel = new AccountSecurityPanel(controller, layer->panel());
    panel->setMaximumHeight(760);
    layer->panelLayout()->addWidget(panel);
    // The panel's constructor has already emitted contentChanged before these connections exist,
    // so the first sizing comes from the settle() at the end.
    QObject::connect(panel, &AccountSecurityPanel::closeRequested, layer, [layer] { layer->dismiss(); });
    QObject::connect(panel, &AccountSecurityPanel::contentChanged, layer, [layer] {
        // Queued, so the layer is resized from the event loop and not in the middle of the panel's
        // redraw. With layer as the context object, the call is dropped if the layer is destroyed
        // first.
        QMetaObject::invokeMethod(layer, [layer] { layer->settle(); }, Qt::QueuedConnection);
    });
    layer->settle();
    return layer;
}

} // namespace pevra
