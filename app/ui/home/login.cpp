/*
 * Builds the sign-in form, checks its two fields and hands them to the controller. The constructor
 * lays everything out once; later sync() redraws what depends on the controller's busy state and
 * on whether the password is shown, while resizeEvent() picks the wide or narrow look and lets
 * placeForm() centre the form. submit() is a coroutine started by the button or by Enter in the
 * password and code fields: it shows the field messages, waits for the login and, after a failure,
 * may open the code field.
 */
#include "ui/home/login.h"

#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/home/sidebar.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace pevra {

namespace {

// A crossed-out eye for "hide password".
const QString kEyeOff = QStringLiteral(
    "<path d=\"M10.7 5.1A10.7 10.7 0 0 1 21.9 11.7a1 1 0 0 1 0 .7 10.8 10.8 0 0 1-1.4 2.4\"/>"
    "<path d=\"M14.1 14.2a3 3 0 0 1-4.2-4.2\"/>"
    "<path d=\"M17.5 17.5a10.8 10.8 0 0 1-15.4-5.2 1 1 0 0 1 0-.7 10.8 10.8 0 0 1 4.4-5.1\"/>"
    "<path d=\"m2 2 20 20\"/>");

// A role becomes a dynamic property that style sheets can match, such as "muted" or "error"; a
// null role leaves the property unset.
QLabel *label(const QString &text, QWidget *parent, const char *role = nullptr) {
    auto *l = new QLabel(text, parent);
    if (role)
        l->setProperty("role", role);
    return l;
}

QPushButton *flat(const QString &text, const QString &name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty("flat", true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The large form stacks icon, name and tagline between two stretches, so it stays centred
// vertically. The small one puts icon and name in a row, and its single trailing stretch keeps
// them at the left.
QWidget *brand(QWidget *parent, bool large) {
    auto *w = new QWidget(parent);
    const PevraColors c = PevraColors::of(parent);
    // The two layout classes are siblings, so one branch is cast to their common base to give the
    // conditional a single type.
    auto *layout = large ? static_cast<QBoxLayout *>(new QVBoxLayout(w)) : new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(large ? 14 : 10);
    if (large)
        layout->addStretch(1);
    layout->addWidget(new GIcon(QStringLiteral("brand"), large ? 72 : 32, c.accent(), 1.8, w),
                      0, large ? Qt::AlignHCenter : Qt::AlignVCenter);
    auto *name = new QLabel(QStringLiteral("ПЕВРА"), w);
    QFont f = name->font();
    f.setPixelSize(large ? 40 : 24);
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    name->setFont(f);
    layout->addWidget(name, 0, large ? Qt::AlignHCenter : Qt::AlignVCenter);
    if (large) {
        auto *tagline = label(QStringLiteral("Переписки, звонки и истории — в одном окне."), w, "muted");
        tagline->setAlignment(Qt::AlignCenter);
        layout->addWidget(tagline, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    } else {
        layout->addStretch(1);
    }
    return w;
}

} // namespace

// One letter and then 2 to 23 letters, digits or underscores make up the 3 to 24 characters of the
// message. Outer spaces are trimmed before the match: " anna " passes, "ab" is too short, and
// "1abc" gets the same message because it starts with a digit.
QString LoginScreen::loginProblem(const QString &login) {
    static const QRegularExpression kRule(QStringLiteral("^[a-zA-Z][a-zA-Z0-9_]{2,23}$"));
    return kRule.match(login.trimmed()).hasMatch() ? QString() : QStringLiteral("Введите логин: 3–24 латинских символа");
}

// Length is the whole rule, and spaces count because the text is not trimmed: 9 characters give
// the message, 10 give an empty string.
QString LoginScreen::passwordProblem(const QString &password) {
    return password.size() >= 10 ? QString() : QStringLiteral("Не менее 10 символов");
}

LoginScreen::LoginScreen(PevraController *controller, LoginHooks hooks, QWidget *parent)
    : QWidget(parent), controller_(controller), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("login-screen"));
    const PevraColors c = PevraColors::of(parent ? parent : this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("login-page"));
    auto *pageLayout = new QVBoxLayout(page);
    // Starts at zero height; placeForm() resizes it to push the form down. The layout owns the
    // spacer, top_ just points to it.
    top_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    pageLayout->addSpacerItem(top_);
    auto *row = new QHBoxLayout;
    pageLayout->addLayout(row);
    pageLayout->addStretch(1);

    auto *content = new QWidget(page);
    content_ = content;
    // The content takes nearly the whole row (stretch 100 against 1 on each side) until it is 1000
    // px wide; beyond that the side stretches share the rest and keep it in the middle.
    content->setMaximumWidth(1000);
    auto *columns = new QHBoxLayout(content);
    columns->setSpacing(48);
    row->addStretch(1);
    row->addWidget(content, 100);
    row->addStretch(1);

    // Both brand blocks exist from the start, this one beside the form and brandRow_ inside it, so
    // a resize just shows one and hides the other.
    brandWide_ = brand(content, true);
    brandWide_->setObjectName(QStringLiteral("brand-wide"));
    columns->addWidget(brandWide_, 1);

    auto *form = new QWidget(content);
    form->setObjectName(QStringLiteral("login-form"));
    auto *f = new QVBoxLayout(form);
    f->setSpacing(10);
    columns->addWidget(form, 1);

    brandRow_ = brand(form, false);
    brandRow_->setObjectName(QStringLiteral("brand-row"));
    f->addWidget(brandRow_);

    auto *title = new QLabel(QStringLiteral("С возвращением"), form);
    QFont tf = title->font();
    tf.setPixelSize(26);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    f->addWidget(title);
    auto *subtitle = label(QStringLiteral("Войдите, чтобы продолжить разговор."), form, "muted");
    subtitle->setAlignment(Qt::AlignCenter);
    f->addWidget(subtitle);
    f->addSpacing(8);

    f->addWidget(label(QStringLiteral("Логин"), form));
    login_ = new QLineEdit(form);
    login_->setObjectName(QStringLiteral("login"));
    login_->setAccessibleName(QStringLiteral("Логин"));
    login_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhPreferLatin);
    f->addWidget(login_);
    // A hidden widget takes no room in the layout, so the message costs no height until submit()
    // shows it.
    loginError_ = label(QString(), form, "error");
    loginError_->setObjectName(QStringLiteral("login-error"));
    loginError_->hide();
    f->addWidget(loginError_);

    f->addWidget(label(QStringLiteral("Пароль"), form));
    password_ = new QLineEdit(form);
    password_->setObjectName(QStringLiteral("password"));
    password_->setAccessibleName(QStringLiteral("Пароль"));
    password_->setEchoMode(QLineEdit::Password);
    // The icon is empty here because sync() picks it from passwordShown_, at the end of the
    // constructor and after a toggle.
    toggle_ = password_->addAction(QIcon(), QLineEdit::TrailingPosition);
    toggle_->setObjectName(QStringLiteral("password-toggle"));
    connect(toggle_, &QAction::triggered, this, [this] {
        passwordShown_ = !passwordShown_;
        sync();
    });
    f->addWidget(password_);
    passwordError_ = label(QString(), form, "error");
    passwordError_->setObjectName(QStringLiteral("password-error"));
    passwordError_->hide();
    f->addWidget(passwordError_);

    // Opened by the two-step button, or by submit() after a failure that mentions the code. Hiding
    // the row keeps the text in code_.
    codeRow_ = new QWidget(form);
    codeRow_->setObjectName(QStringLiteral("code-row"));
    auto *codeLayout = new QVBoxLayout(codeRow_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->addWidget(label(QStringLiteral("Код из приложения-аутентификатора"), codeRow_));
    code_ = new QLineEdit(codeRow_);
    code_->setObjectName(QStringLiteral("code"));
    code_->setAccessibleName(QStringLiteral("Код из приложения-аутентификатора"));
    code_->setMaxLength(6);
    code_->setInputMethodHints(Qt::ImhDigitsOnly);
    codeLayout->addWidget(code_);
    codeCounter_ = label(QStringLiteral("0/6"), codeRow_, "muted");
    codeCounter_->setAlignment(Qt::AlignRight);
    codeLayout->addWidget(codeCounter_);
    codeRow_->hide();
    f->addWidget(codeRow_);
    connect(code_, &QLineEdit::textChanged, this,
            [this](const QString &t) { codeCounter_->setText(QString::number(t.size()) + QStringLiteral("/6")); });

    remember_ = new QCheckBox(QStringLiteral("Запомнить вход"), form);
    remember_->setObjectName(QStringLiteral("remember"));
    remember_->setChecked(true);
    f->addWidget(remember_);

    signIn_ = new QPushButton(QStringLiteral("Войти"), form);
    signIn_->setObjectName(QStringLiteral("sign-in"));
    signIn_->setProperty("filled", true);
    signIn_->setCursor(Qt::PointingHandCursor);
    signIn_->setMinimumHeight(44);
    // A layout on the button itself centres the spinner; sync() empties the caption while it
    // turns, so the two do not overlap.
    auto *spinnerLayout = new QHBoxLayout(signIn_);
    spinnerLayout->setAlignment(Qt::AlignCenter);
    signInSpinner_ = new Spinner(20, signIn_);
    signInSpinner_->setObjectName(QStringLiteral("sign-in-spinner"));
    signInSpinner_->hide();
    spinnerLayout->addWidget(signInSpinner_);
    f->addWidget(signIn_);

    auto *links = new QHBoxLayout;
    create_ = flat(QStringLiteral("Создать аккаунт"), QStringLiteral("create-account"), form);
    forgot_ = flat(QStringLiteral("Забыли пароль?"), QStringLiteral("forgot-password"), form);
    links->addWidget(create_);
    links->addStretch(1);
    links->addWidget(forgot_);
    f->addLayout(links);
    qr_ = flat(QStringLiteral("Войти по QR-коду"), QStringLiteral("qr-login"), form);
    qr_->setIcon(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("qr"), 20, c.accent(), 1.8, 2.0))));
    f->addWidget(qr_);
    twoStep_ = flat(QStringLiteral("Двухэтапная проверка"), QStringLiteral("two-step"), form);
    f->addWidget(twoStep_);
    auto *note = label(QStringLiteral("Обычные чаты хранятся в облаке. Пароль не сохраняется на устройстве."), form, "muted");
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    f->addWidget(note);

    // The page has no parent until this call gives it to the scroll area. Its layout is already in
    // place by then, as QScrollArea expects.
    scroll_->setWidget(page);

    connect(login_, &QLineEdit::returnPressed, password_, qOverload<>(&QWidget::setFocus));
    // Signal handlers cannot await, so the task goes to detach() and the handler returns at once.
    auto runSubmit = [this] { detach(submit()); };
    connect(password_, &QLineEdit::returnPressed, this, runSubmit);
    connect(code_, &QLineEdit::returnPressed, this, runSubmit);
    connect(signIn_, &QPushButton::clicked, this, runSubmit);
    // The flag is the hook's recover: false from this button, true from the forgotten-password
    // one. With an unset hook the click does nothing.
    connect(create_, &QPushButton::clicked, this, [this] {
        if (hooks_.showAccountEntry)
            hooks_.showAccountEntry(false);
    });
    connect(forgot_, &QPushButton::clicked, this, [this] {
        if (hooks_.showAccountEntry)
            hooks_.showAccountEntry(true);
    });
    connect(qr_, &QPushButton::clicked, this, [this] {
        if (hooks_.showDeviceLogin)
            hooks_.showDeviceLogin();
    });
    connect(twoStep_, &QPushButton::clicked, this, [this] {
        codeRow_->setVisible(codeRow_->isHidden());
    });
    if (controller_)
        connect(controller_, &PevraController::changed, this, &LoginScreen::sync);
    // The narrow look applies until the first resize event, so the two brand blocks do not show
    // together; sync() then sets the eye icon and the enabled states.
    setWide(false);
    sync();
}

// isHidden() reads the row's own flag, so the answer holds even before the screen itself is shown,
// when isVisible() would be false.
bool LoginScreen::codeVisible() const { return !codeRow_->isHidden(); }

bool LoginScreen::remember() const { return remember_->checkState() != Qt::Unchecked; }

// Derives its result from signingIn() and passwordShown_ alone, so it can be repeated freely.
// Without a controller the form counts as idle. The two-step button stays enabled while busy.
void LoginScreen::sync() {
    const bool busy = controller_ && controller_->signingIn();
    for (QPushButton *b : {signIn_, create_, forgot_, qr_})
        b->setEnabled(!busy);
    signIn_->setText(busy ? QString() : QStringLiteral("Войти"));
    signInSpinner_->setVisible(busy);
    password_->setEchoMode(passwordShown_ ? QLineEdit::Normal : QLineEdit::Password);
    const PevraColors c = PevraColors::of(this);
    toggle_->setIcon(QIcon(QPixmap::fromImage(
        passwordShown_ ? GIcon::imageOfFragment(kEyeOff, 20, c.muted(), 1.8, 2.0)
                       : GIcon::image(QStringLiteral("eye"), 20, c.muted(), 1.8, 2.0))));
    toggle_->setToolTip(passwordShown_ ? QStringLiteral("Скрыть пароль") : QStringLiteral("Показать пароль"));
    toggle_->setText(toggle_->toolTip());
}

void LoginScreen::setWide(bool wide) {
    wide_ = wide;
    brandWide_->setVisible(wide);
    brandRow_->setVisible(!wide);
}

void LoginScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The wide look starts at 820 px; at 819 it is still narrow. This comes before placeForm(),
    // which measures the content, because the visible brand block changes that size.
    setWide(width() >= kWideFrom);
    // Wider side margins from 420 on.
    const int margin = width() >= 420 ? 32 : 16;
    scroll_->widget()->layout()->setContentsMargins(margin, 24, margin, 24);
    placeForm();
}

void LoginScreen::placeForm() {
    // Centred as the form stands without its messages and code field; those grow it downwards,
    // so its top stays put when they appear.
    const int spacing = loginError_->parentWidget()->layout()->spacing();
    int optional = 0;
    for (const QWidget *w : {static_cast<QWidget *>(loginError_), static_cast<QWidget *>(passwordError_), codeRow_}) {
        if (!w->isHidden())
            optional += w->sizeHint().height() + spacing;
    }
    // A 24 px login message with 10 px of spacing makes optional 34. If the content then asks for
    // 564 and the screen is 800 high, base is 530, available is 752 and the spacer becomes 111.
    const int base = content_->sizeHint().height() - optional;
    const int available = height() - 2 * 24;
    // A screen shorter than the form would give a negative height; it becomes 0 and the page
    // scrolls. changeSize() does not tell the layout by itself, hence the invalidate() after it.
    top_->changeSize(0, std::max(0, (available - base) / 2), QSizePolicy::Minimum, QSizePolicy::Fixed);
    scroll_->widget()->layout()->invalidate();
}

// Both fields are checked before returning, so two messages can appear at once, and a corrected
// field loses its message on the next try. Without a controller the attempt ends after the
// messages are updated.
QCoro::Task<void> LoginScreen::submit() {
    const QString loginIssue = loginProblem(login_->text());
    const QString passwordIssue = passwordProblem(password_->text());
    loginError_->setText(loginIssue);
    loginError_->setVisible(!loginIssue.isEmpty());
    passwordError_->setText(passwordIssue);
    passwordError_->setVisible(!passwordIssue.isEmpty());
    if (!loginIssue.isEmpty() || !passwordIssue.isEmpty() || !controller_)
        co_return;
    // The wait can outlast this widget, for instance if a successful login replaces the screen, so
    // members are touched afterwards only when self is still set.
    QPointer<LoginScreen> self(this);
    QPointer<PevraController> controller = controller_;
    const bool ok = co_await controller->login(login_->text(), password_->text(), code_->text(), remember());
    if (!self)
        co_return;
    // Clearing code_ also brings its counter back to 0/6 through textChanged.
    if (ok) {
        password_->clear();
        code_->clear();
        co_return;
    }
    // A failure whose text contains this word opens the code field, so the user can fill it in and
    // submit again. The match is case-sensitive, and the controller may have gone during the wait,
    // hence the first test.
    if (controller && controller->error() && controller->error()->contains(QStringLiteral("код")))
        codeRow_->show();
}

} // namespace pevra
