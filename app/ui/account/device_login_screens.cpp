/*
 * Implements both ends of signing in a device by QR code. LoginQr serves the device that wants in:
 * it draws what DeviceLogin offers and redraws through sync() on its change signal.
 * ApproveDeviceLogin serves a device that is already signed in: proceed() first sends the token
 * from the pasted link to get a description, then, once the user has ticked that the codes match,
 * sends the approval. Both widgets ask to be closed by signal, and the functions that open them
 * wrap them in a FormLayer and connect those signals.
 */
#include "ui/account/device_login_screens.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/model/readers.h"
#include "ui/account/form_kit.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <qrencode.h>

namespace pevra {

namespace {

const QString kForeignLink = QStringLiteral("Это не QR-ссылка входа вашего сервера ПЕВРА");
const QString kBadLink = QStringLiteral("Некорректная ссылка входа");

// Lets a URL without a port compare equal to one that spells out the default: with https, both
// give 443. A scheme other than https yields 80.
int defaultPort(const QString &scheme) { return scheme == QLatin1String("https") ? 443 : 80; }

// 123456 becomes 123 456, which is easier to compare by eye; text of another length is returned
// unchanged.
QString grouped(const QString &code) {
    return code.size() == 6 ? code.left(3) + QLatin1Char(' ') + code.mid(3) : code;
}

// Letter spacing grows with the size, at a quarter of it: 30 pixels gives 7.5 between letters.
QFont spaced(const QFont &base, int pixelSize) {
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, pixelSize / 4.0);
    return f;
}

} // namespace

// Accepts a bare token or a full link and throws ApiError(400) otherwise. A bare token has no
// scheme, so it skips the link checks and goes straight to the pattern. A link must have the
// scheme, host and port of base, carry no user info and have a fragment that begins with device=,
// so a token issued for another server is not sent to this one.
QString parseDeviceLoginToken(const QString &text, const QUrl &base) {
    // Anchored at the exact ends of the text, whereas a dollar sign would also match before a
    // final newline.
    static const QRegularExpression kToken(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"));
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    QString token = trimmed;
    if (url.isValid() && !url.scheme().isEmpty()) {
        const QString scheme = url.scheme().toLower();
        const QString fragment = url.fragment(QUrl::FullyEncoded);
        const bool sameOrigin = scheme == base.scheme() && url.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
                                url.port(defaultPort(scheme)) == base.port(defaultPort(base.scheme()));
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.authority().isEmpty() ||
            url.host().isEmpty() || !sameOrigin || !url.userInfo().isEmpty() || !fragment.startsWith(QLatin1String("device=")))
            throw ApiError(400, kForeignLink);
        // Further items after the first in the fragment are ignored. Decoding comes before the
        // pattern check below, so that check sees the token as it will be sent.
        token = QUrlQuery(fragment).queryItemValue(QStringLiteral("device"), QUrl::FullyDecoded);
    }
    if (!kToken.match(token).hasMatch()) throw ApiError(400, kBadLink);
    return token;
}

// ---- QR ----------------------------------------------------------------------------------------

QrView::QrView(int side, QWidget *parent) : QWidget(parent), side_(side) {
    setObjectName(QStringLiteral("qr-code"));
    setFixedSize(side, side);
}

void QrView::setText(const QString &text) {
    // sync() calls this on each change, even when the text is the same; the early return saves
    // encoding it again.
    if (text == text_) return;
    text_ = text;
    matrix_ = QImage();
    modules_ = 0;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits. Empty text or a failed
    // encoding leaves matrix_ null, which paintEvent() shows as an empty white card.
    if (QRcode *code = bytes.isEmpty() ? nullptr : QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M)) {
        modules_ = code->width;
        matrix_ = QImage(modules_, modules_, QImage::Format_Mono);
        matrix_.setColor(0, qRgb(255, 255, 255));
        matrix_.setColor(1, qRgb(0, 0, 0));
        // libqrencode keeps a module's colour in the lowest bit of its byte and uses the others
        // for flags, so they are masked off. A 1 selects colour index 1, black.
        for (int y = 0; y < modules_; ++y)
            for (int x = 0; x < modules_; ++x) matrix_.setPixel(x, y, code->data[y * modules_ + x] & 1 ? 1 : 0);
        QRcode_free(code);
    }
    update();
}

void QrView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(rect(), 14, 14);
    // Past this point modules_ is above zero, so the division below is defined.
    if (matrix_.isNull()) return;
    constexpr int kMargin = 12;
    // Cells are whole pixels, and the remainder goes to the white border. With a side of 250 and
    // 33 modules, (250 - 24) / 33 gives 6, so drawn is 198 and left is 26. The minimum of 1 keeps
    // a very dense code from shrinking to nothing.
    const int cell = std::max(1, (side_ - 2 * kMargin) / modules_);
    const int drawn = cell * modules_;
    const int left = (width() - drawn) / 2;
    const int top = (height() - drawn) / 2;
    // Smoothing served the rounded corners; without it the cell edges stay sharp and neighbours
    // join without seams.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::black);
    for (int y = 0; y < modules_; ++y)
        for (int x = 0; x < modules_; ++x)
            if (matrix_.pixelIndex(x, y)) p.drawRect(left + x * cell, top + y * cell, cell, cell);
}

// ---- QR sign-in dialog -------------------------------------------------------------------------

LoginQr::LoginQr(PevraController *controller, QWidget *parent) : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("login-qr"));
    const PevraColors c = PevraColors::of(parent ? parent : this);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(22, 18, 22, 18);
    v->setSpacing(12);
    v->addWidget(formTitleRow(QStringLiteral("Вход по QR-коду"), this, [this] { emit closeRequested(); }));
    auto *intro = formLabel(QStringLiteral("Отсканируйте код другим устройством, где вы уже вошли в ПЕВРА. "
                                            "Сверьте шестизначный код перед подтверждением."),
                             this, "muted");
    intro->setAlignment(Qt::AlignCenter);
    v->addWidget(intro);

    square_ = new QWidget(this);
    square_->setFixedSize(250, 250);
    auto *stack = new QStackedLayout(square_);
    spinner_ = new Spinner(40, square_);
    auto *spinnerBox = new QWidget(square_);
    (new QVBoxLayout(spinnerBox))->addWidget(spinner_, 0, Qt::AlignCenter);
    placeholder_ = new QWidget(square_);
    placeholder_->setObjectName(QStringLiteral("qr-placeholder"));
    (new QVBoxLayout(placeholder_))->addWidget(new GIcon(QStringLiteral("qr"), 120, c.muted(), 1.4, placeholder_), 0, Qt::AlignCenter);
    qr_ = new QrView(250, square_);
    // The order of insertion fixes the indices used in sync(): 0 spinner, 1 placeholder, 2 QR
    // code.
    stack->addWidget(spinnerBox);
    stack->addWidget(placeholder_);
    stack->addWidget(qr_);
    v->addWidget(square_, 0, Qt::AlignHCenter);

    code_ = formLabel(QString(), this);
    code_->setObjectName(QStringLiteral("qr-check-code"));
    code_->setFont(spaced(font(), 30));
    code_->setAlignment(Qt::AlignCenter);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Keeps its room while empty, so the dialog does not change size with the code.
    code_->setMinimumHeight(QFontMetrics(code_->font()).height() + 4);
    v->addWidget(code_);
    status_ = formLabel(QString(), this);
    status_->setObjectName(QStringLiteral("qr-status"));
    status_->setAlignment(Qt::AlignCenter);
    v->addWidget(status_);
    renew_ = formTextButton(QStringLiteral("Создать новый код"), QStringLiteral("qr-renew"), this);
    v->addWidget(renew_, 0, Qt::AlignHCenter);

    const QPointer<LoginQr> self(this);
    // The handler asks for closing only after acceptAuthentication() has finished without
    // throwing. Both pointers are guarded because that await can outlast the dialog.
    login_ = new DeviceLogin(controller ? controller->api() : nullptr,
                             [self, controller = QPointer<PevraController>(controller)](QJsonObject response) -> QCoro::Task<void> {
                                 if (!controller) throw ApiError(0, DeviceLogin::kOffline);
                                 co_await controller->acceptAuthentication(response);
                                 if (self) emit self->closeRequested();
                             },
                             this);
    connect(login_, &DeviceLogin::changed, this, &LoginQr::sync);
    connect(renew_, &QPushButton::clicked, this, [this] { detach(login_->create()); });
    // login_ must exist before sync() reads it, and changed is connected before create() starts,
    // so no update from the first request is lost.
    sync();
    detach(login_->create());
}

LoginQr::~LoginQr() {
    // Done while the labels and the QR view still exist; QWidget's destructor deletes them after
    // this body.
    if (login_) login_->dispose();
}

void LoginQr::sync() {
    const PevraColors c = PevraColors::of(this);
    auto *stack = static_cast<QStackedLayout *>(square_->layout());
    const int seconds = login_->seconds();
    // A request whose time has run out counts as none: at 0 seconds the placeholder is shown, and
    // the QR text and the check code are emptied.
    const bool live = login_->request() && seconds > 0;
    // Busy is tested first, so the spinner replaces even a code that is still valid while a new
    // one is being made.
    if (login_->busy()) stack->setCurrentIndex(0);
    else if (!live) stack->setCurrentIndex(1);
    else stack->setCurrentIndex(2);
    qr_->setText(live && !login_->busy() ? login_->qr() : QString());
    code_->setText(live ? grouped(login_->code()) : QString());
    if (login_->message()) {
        status_->setText(*login_->message());
        status_->setProperty("role", "error");
        status_->setStyleSheet(QStringLiteral("color: #D9475A;"));
    } else {
        status_->setText(DeviceLogin::countdownText(seconds));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(c.muted().name()));
    }
    renew_->setEnabled(!login_->busy());
}

FormLayer *showDeviceLogin(QWidget *context, PevraController *controller, std::function<void()> onClosed) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 450, true);
    layer->setObjectName(QStringLiteral("device-login-layer"));
    layer->setOnClosed(std::move(onClosed));
    auto *content = new LoginQr(controller, layer->panel());
    content->setMaximumHeight(640);
    layer->panelLayout()->addWidget(content);
    // Both the close button and a completed sign-in send this signal, so closing() keeps a second
    // one from finishing the layer again.
    QObject::connect(content, &LoginQr::closeRequested, layer, [layer] {
        if (!layer->closing()) layer->finish();
    });
    layer->settle();
    return layer;
}

// ---- approval dialog ---------------------------------------------------------------------------

ApproveDeviceLogin::ApproveDeviceLogin(PevraController *controller, QWidget *parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("approve-device-login"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(22, 18, 22, 16);
    v->setSpacing(12);
    v->addWidget(formTitleRow(QStringLiteral("Подключить другое устройство"), this, {}));
    v->addWidget(formLabel(QStringLiteral("Подтверждайте только вход, который вы сами начали на своём компьютере или телефоне. "
                                           "Не подтверждайте QR-коды, присланные посторонними."),
                            this, "muted"));
    // The two steps are sibling widgets of which sync() shows one, depending on whether
    // description_ is set; the main button serves both.
    linkStep_ = new QWidget(this);
    auto *lv = new QVBoxLayout(linkStep_);
    lv->setContentsMargins(0, 0, 0, 0);
    lv->addWidget(formLabel(QStringLiteral("Ссылка из QR-кода ПЕВРА"), linkStep_));
    link_ = new QLineEdit(linkStep_);
    link_->setObjectName(QStringLiteral("device-link"));
    link_->setAccessibleName(QStringLiteral("Ссылка из QR-кода ПЕВРА"));
    link_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    lv->addWidget(link_);
    v->addWidget(linkStep_);

    confirmStep_ = new QWidget(this);
    auto *cv = new QVBoxLayout(confirmStep_);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(10);
    label_ = formLabel(QString(), confirmStep_, nullptr, 16, true);
    label_->setObjectName(QStringLiteral("device-label"));
    cv->addWidget(label_);
    code_ = formLabel(QString(), confirmStep_);
    code_->setObjectName(QStringLiteral("device-code"));
    code_->setFont(spaced(font(), 30));
    code_->setAlignment(Qt::AlignCenter);
    cv->addWidget(code_);
    confirmed_ = new QCheckBox(QStringLiteral("Я сам начал вход, и код на другом устройстве совпадает"), confirmStep_);
    confirmed_->setObjectName(QStringLiteral("device-confirmed"));
    cv->addWidget(confirmed_);
    confirmStep_->hide();
    v->addWidget(confirmStep_);

    error_ = formLabel(QString(), this, "error");
    error_->setObjectName(QStringLiteral("device-error"));
    error_->hide();
    v->addWidget(error_);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = formTextButton(QStringLiteral("Отмена"), QStringLiteral("device-cancel"), this);
    main_ = formFilledButton(QStringLiteral("Проверить устройство"), QStringLiteral("device-main"), this);
    main_->setMinimumWidth(180);
    row->addWidget(cancel_);
    row->addWidget(main_);
    v->addLayout(row);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!busy_) emit closeRequested();
    });
    connect(main_, &QPushButton::clicked, this, [this] { detach(proceed()); });
    connect(link_, &QLineEdit::returnPressed, this, [this] { detach(proceed()); });
    connect(confirmed_, &QCheckBox::toggled, this, [this] { sync(); });
    sync();
}

ApproveDeviceLogin::~ApproveDeviceLogin() {
    // The child widgets are still alive in this body; QWidget's destructor deletes them
    // afterwards.
    link_->clear();
    token_.fill(QLatin1Char('0'));
}

QString ApproveDeviceLogin::error() const { return error_->text(); }

void ApproveDeviceLogin::sync() {
    linkStep_->setVisible(!description_);
    confirmStep_->setVisible(description_.has_value());
    link_->setEnabled(!busy_);
    confirmed_->setEnabled(!busy_);
    cancel_->setEnabled(!busy_);
    main_->setText(busy_ ? QStringLiteral("Проверяем…")
                         : description_ ? QStringLiteral("Подтвердить вход") : QStringLiteral("Проверить устройство"));
    // In the link step the button needs only an idle form, in the confirmation step also the tick.
    // Toggling the box runs sync() again to update it.
    main_->setEnabled(!busy_ && (!description_ || confirmed_->isChecked()));
    error_->setVisible(!error_->text().isEmpty());
}

// Each call performs one step, chosen by description_. A failed step leaves description_ as it
// was, so the same step can be tried again.
QCoro::Task<void> ApproveDeviceLogin::proceed() {
    // The button and the Enter key both lead here, so a second trigger during a request is
    // dropped.
    if (busy_) co_return;
    // The button's state is not the only guard: a confirmation needs the tick.
    if (description_ && !confirmed_->isChecked()) co_return;
    busy_ = true;
    error_->clear();
    sync();
    emit busyChanged(true);
    const QPointer<ApproveDeviceLogin> self(this);
    try {
        // Thrown inside the try, so it ends up in the error line just as a server refusal or an
        // unusable link does.
        if (!controller_ || !controller_->me()) throw ApiError(401, QStringLiteral("Сначала войдите в свой аккаунт"));
        PevraApi *api = controller_->api();
        if (!description_) {
            const QString token = parseDeviceLoginToken(link_->text(), api->base());
            const QJsonValue body(QJsonObject{{QStringLiteral("token"), token}});
            const QJsonObject response = co_await api->request(QStringLiteral("/api/device-login/request"), body, QStringLiteral("POST"));
            if (!self) co_return;
            // Stored only once the server has answered, so the approval sends the token whose
            // description the user is reading, whatever the link field holds.
            token_ = token;
            description_ = response;
            label_->setText(text(response.value(QStringLiteral("label"))));
            code_->setText(text(response.value(QStringLiteral("code"))));
            // The tick must be given anew for the device just described.
            confirmed_->setChecked(false);
            emit stepChanged();
        } else {
            const QJsonValue body(QJsonObject{{QStringLiteral("token"), token_},
                                              {QStringLiteral("code"), text(description_->value(QStringLiteral("code")))}});
            co_await api->request(QStringLiteral("/api/device-login/approve"), body, QStringLiteral("POST"));
            if (!self) co_return;
            // The layer is unlocked through busyChanged(false) before it is asked to close.
            busy_ = false;
            emit busyChanged(false);
            emit closeRequested();
            co_return;
        }
    } catch (const ApiError &e) {
        // Only ApiError has text meant for the user; other exceptions get a general message below.
        if (self) error_->setText(e.message());
    } catch (const std::exception &) {
        if (self) error_->setText(QStringLiteral("Не удалось выполнить запрос. Повторите попытку."));
    }
    if (!self) co_return;
    busy_ = false;
    sync();
    emit busyChanged(false);
}

FormLayer *approveDeviceLogin(QWidget *context, PevraController *controller, std::function<void()> onClosed) {
    auto *layer = new FormLayer(context, ModalLayer::Placement::centre, 474, false);
    layer->setObjectName(QStringLiteral("approve-device-layer"));
    layer->setOnClosed(std::move(onClosed));
    auto *content = new ApproveDeviceLogin(controller, layer->panel());
    layer->panelLayout()->addWidget(content);
    // Keeps the layer locked for as long as the content disables its own cancel button.
    QObject::connect(content, &ApproveDeviceLogin::busyChanged, layer, [layer](bool busy) { layer->setLocked(busy); });
    QObject::connect(content, &ApproveDeviceLogin::stepChanged, layer, [layer] {
        // proceed() emits stepChanged before it runs the sync() that swaps the steps, so the
        // resize is queued to measure the new content.
        QMetaObject::invokeMethod(layer, [layer] { layer->settle(); }, Qt::QueuedConnection);
    });
    QObject::connect(content, &ApproveDeviceLogin::closeRequested, layer, [layer] {
        if (!layer->closing()) layer->finish();
    });
    layer->settle();
    // Found by object name, so this string must match the one set in the constructor; otherwise
    // findChild() returns null.
    content->findChild<QLineEdit *>(QStringLiteral("device-link"))->setFocus();
    return layer;
}

} // namespace pevra
