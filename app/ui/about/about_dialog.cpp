/*
 * Builds the modal about dialog and opens the direct chat with the support account.
 * showPevraAbout() assembles the widgets and one shared AboutState, which the close, contact and
 * dismiss handlers capture. A click on the contact button runs contact(), which awaits
 * openSupportChat() and then either finishes the dialog or shows the failure inside it. The three
 * ways out report through AboutState::answer(), so the caller's callback runs at most once.
 * openSupportChat() needs no dialog; since the controller or the signed-in account may change
 * while it is suspended, it checks both again after each await.
 */
#include "ui/about/about_dialog.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/emoji/asset_bundle.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace pevra {

namespace {

constexpr int kMaxWidth = 820;
// FittingScroll takes 80 off this, so the scroll area asks for at most 750 pixels.
constexpr int kMaxHeight = 830;
constexpr int kContactMaxWidth = 500;

const QString kBuildNote = QStringLiteral(
    "Нативный клиент Windows / Android. Предрелизная сборка. Кошелёк, доставка push после остановки Android "
    "и "
    "часть расширенных функций ещё не завершены. Версия не означает закрытие всей матрицы приёмки.");

// The support card's soft gradient, one per look.
class SupportCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The look is read at each paint, so a switch between light and dark shows with the next
    // repaint. The gradient runs from the top left corner to the bottom right one of the current
    // size.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool light = PevraColors::of(this).light;
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, light ? QColor(0xFFF1EAFF) : QColor(0xFF221B33));
        g.setColorAt(1, light ? QColor(0xFFE6F3FF) : QColor(0xFF15202C));
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 20, 20);
        p.fillPath(path, g);
    }
};

// The brand mark on its coloured tile.
class BrandTile : public QWidget {
public:
    explicit BrandTile(QWidget *parent) : QWidget(parent) { setFixedSize(56, 56); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 16, 16);
        p.fillPath(path, QColor::fromRgba(kSeedColor));
        // The inset of 12 on each side leaves a 32 by 32 square of the 56 pixel tile for the mark.
        GIcon::paint(p, QRectF(rect()).adjusted(12, 12, -12, -12), QStringLiteral("brand"), Qt::white, 2.0);
    }
};

// A scroll area as tall as its content, up to the dialog's limit.
class FittingScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Follows the content's own hint instead of QScrollArea's, which is bounded by the font size.
    // Content 400 high gives 402; content 900 high gives 902, cut to 750, and the rest scrolls.
    QSize sizeHint() const override {
        const QSize inner = widget() ? widget()->sizeHint() : QSize();
        return {inner.width(), std::min(inner.height() + 2, kMaxHeight - 80)};
    }
};

// Held by shared_ptr in the signal handlers and in the contact() coroutine, so it can outlive the
// dialog. It owns no widget: the QPointers turn null when their objects are destroyed, and
// therefore the captures form no ownership cycle.
struct AboutState {
    QPointer<ModalLayer> dialog;
    QPointer<QPushButton> contact;
    QPointer<QLabel> contactText;
    QPointer<QWidget> contactIcon;
    QPointer<QWidget> spinner;
    QPointer<QLabel> error;
    QPointer<PevraController> controller;
    std::function<void(std::optional<bool>)> onResult;
    bool busy = false;
    bool answered = false;

    // The first result wins and later ones are dropped. The flag is set before the callback runs,
    // so a callback that leads back here returns at once.
    void answer(std::optional<bool> result) {
        if (answered) return;
        answered = true;
        if (onResult) onResult(result);
    }
    // Brings the button in line with busy: the spinner takes the place of the chat icon and the
    // text changes. The pointers are used unchecked, so call it only while the dialog's widgets
    // exist.
    void showBusy() {
        contactText->setText(busy ? QStringLiteral("Открываем чат…")
                                  : QStringLiteral("Написать @") + kSupportUsername);
        spinner->setVisible(busy);
        contactIcon->setVisible(!busy);
    }
};

// The state is taken by value so that the coroutine frame keeps it alive across the await, even if
// the dialog is destroyed meanwhile.
QCoro::Task<void> contact(std::shared_ptr<AboutState> state) {
    // The button stays enabled during an attempt, so this check is what keeps a second click from
    // starting another one.
    if (state->busy) co_return;
    state->busy = true;
    state->error->hide();
    state->showBusy();
    std::exception_ptr failure;
    try {
        co_await openSupportChat(state->controller);
    } catch (...) {
        // Kept for later instead of handled here, so that success and failure both pass the check
        // below that the dialog is still open.
        failure = std::current_exception();
    }
    // The user may have closed the dialog during the await. Its widgets must not be touched then,
    // and the result was already given by whatever closed it.
    if (!state->dialog || state->dialog->closing()) co_return;
    state->busy = false;
    if (!failure) {
        // Answer before finishing, so that nothing set off by the closing can report another
        // result first.
        state->answer(true);
        state->dialog->finish();
        co_return;
    }
    QString message = QStringLiteral("Не удалось открыть переписку. Проверьте подключение.");
    // Rethrown just to sort it by type: an ApiError brings its own message, and other exceptions
    // keep the general text above.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &e) {
        message = e.message();
    } catch (...) {
    }
    state->error->setText(message);
    state->error->show();
    state->showBusy();
}

} // namespace

QCoro::Task<void> openSupportChat(PevraController *controller) {
    // A raw pointer would dangle if the controller were destroyed during an await; this one turns
    // null and can be tested.
    const QPointer<PevraController> owner(controller);
    if (!owner || !owner->me()) throw ApiError(401, QStringLiteral("Войдите в ПЕВРА, чтобы написать"));
    // Copied before the first await, to notice later that another account has signed in.
    const QString myId = owner->me()->id();
    // Only the left side is lowered, here and in the check of the reply, so kSupportUsername
    // itself has to stay in lower case.
    if (owner->me()->username().toLower() == kSupportUsername)
        throw ApiError(
            400,
            QStringLiteral("@") + kSupportUsername +
                QStringLiteral(" — это ваш аккаунт. Другие пользователи смогут написать вам этой кнопкой."));
    const QJsonObject response = co_await owner->api()->request(
        QStringLiteral("/api/users/by-name?username=") + queryValue(kSupportUsername));
    // The reply belongs to the account that asked. After a sign-out or a change of account it must
    // not open a chat for someone else.
    if (!owner || !owner->me() || owner->me()->id() != myId)
        throw ApiError(401, QStringLiteral("Аккаунт изменился. Откройте поддержку заново."));
    const Person person(object(response.value(QStringLiteral("user"))));
    // The reply has to name the expected account with an id; a reply without a user object reads
    // as a missing user and ends here as well.
    if (person.id().isEmpty() || person.username().toLower() != kSupportUsername)
        throw ApiError(404, QStringLiteral("Не удалось найти @") + kSupportUsername +
                                QStringLiteral(". Повторите позже."));
    co_await owner->startChat(person);
    // The return of startChat() does not count as success by itself. The selected chat must have
    // the support account as its peer, otherwise the caller would report a chat that is not in
    // front of the user.
    if (!owner || !owner->me() || owner->me()->id() != myId || !owner->selected() ||
        owner->selected()->peer().id() != person.id())
        throw ApiError(0, QStringLiteral("Переписку пока не удалось открыть. Повторите попытку."));
}

void showPevraAbout(QWidget *anchor, PevraController *controller,
                    std::function<void(std::optional<bool>)> onResult) {
    auto state = std::make_shared<AboutState>();
    state->controller = controller;
    state->onResult = std::move(onResult);
    auto *dialog = new ModalLayer(anchor, ModalLayer::Placement::centre, kMaxWidth);
    dialog->setObjectName(QStringLiteral("about-dialog"));
    state->dialog = dialog;
    // Read once for the icons and the toggle's style below, whereas SupportCard looks its colours
    // up at each paint.
    const PevraColors c = PevraColors::of(dialog->parentWidget());
    QWidget *panel = dialog->panel();
    dialog->panelLayout()->setContentsMargins(20, 14, 12, 14);
    dialog->panelLayout()->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("О приложении"), panel, {}, 18, true), 1);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [state] {
        // A second click while the dialog is closing does nothing.
        if (!state->dialog || state->dialog->closing()) return;
        state->answer(false);
        state->dialog->finish();
    });
    close->setObjectName(QStringLiteral("about-close"));
    header->addWidget(close);
    dialog->panelLayout()->addLayout(header);

    // Created without a parent; scroll->setWidget() below takes ownership of it.
    auto *column = new QWidget;
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 6, 8, 6);
    v->setSpacing(14);

    auto *brand = new QHBoxLayout;
    brand->setSpacing(14);
    brand->addWidget(new BrandTile(column));
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    QLabel *mark = plainLabel(QStringLiteral("ПЕВРА"), column, {}, 24, true);
    names->addWidget(mark);
    names->addWidget(
        plainLabel(QStringLiteral("Переписка и звонки без лишнего"), column, QStringLiteral("muted")));
    brand->addLayout(names, 1);
    v->addLayout(brand);
    QLabel *version = plainLabel(kVersionText, column, QStringLiteral("muted"));
    version->setObjectName(QStringLiteral("about-version"));
    v->addWidget(version);

    auto *card = new SupportCard(column);
    card->setObjectName(QStringLiteral("support-card"));
    auto *cv = new QVBoxLayout(card);
    cv->setContentsMargins(20, 22, 20, 22);
    cv->setSpacing(10);
    QImageReader art(assetFile(QStringLiteral("assets/support-art.webp")));
    art.setScaledSize(QSize(160, 160));
    const QImage picture = art.read();
    // The image is null when the asset cannot be read or Qt has no plugin for WebP. An icon then
    // fills the place, so the card is never without a picture.
    if (!picture.isNull()) {
        auto *image = new QLabel(card);
        image->setPixmap(QPixmap::fromImage(picture));
        cv->addWidget(image, 0, Qt::AlignHCenter);
    } else {
        cv->addWidget(new GIcon(QStringLiteral("messages-square"), 56, c.accent(), 1.6, card), 0,
                      Qt::AlignHCenter);
    }
    QLabel *heading = plainLabel(QStringLiteral("По всем вопросам\nперейдите сюда"), card, {}, 20, true);
    heading->setAlignment(Qt::AlignCenter);
    cv->addWidget(heading);
    QLabel *topics =
        plainLabel(QStringLiteral("Технические и нетехнические вопросы"), card, QStringLiteral("muted"));
    topics->setAlignment(Qt::AlignCenter);
    cv->addWidget(topics);

    auto *button = new QPushButton(card);
    button->setObjectName(QStringLiteral("support-contact"));
    button->setCursor(Qt::PointingHandCursor);
    button->setMaximumWidth(kContactMaxWidth);
    button->setMinimumHeight(46);
    // The selector matches the object name set above; rename one without the other and the button
    // loses its background.
    button->setStyleSheet(
        QStringLiteral("QPushButton#support-contact { background: %1; border: none; border-radius: 14px; }")
            .arg(QColor::fromRgba(kSeedColor).name()));
    // The button has no text of its own. Its content is a row of child widgets, which lets the
    // spinner and the icon swap places beside the label.
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    row->addStretch(1);
    auto *spinner = new Spinner(20, button);
    spinner->hide();
    row->addWidget(spinner);
    auto *icon = new GIcon(QStringLiteral("messages-square"), 20, QColor(Qt::white), 1.8, button);
    row->addWidget(icon);
    QLabel *label = plainLabel(QString(), button, {}, 0, true);
    label->setObjectName(QStringLiteral("support-contact-text"));
    label->setWordWrap(false);
    label->setStyleSheet(QStringLiteral("color: white;"));
    // Clicks on the text go through to the button underneath.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label);
    row->addWidget(new GIcon(QStringLiteral("chevron-right"), 20, QColor(Qt::white), 1.8, button));
    row->addStretch(1);
    // Centred under the texts: the button takes the width up to its maximum, the sides the rest.
    auto *centred = new QHBoxLayout;
    centred->addStretch(1);
    // Stretch 1000 against 1 on each side gives the button nearly the whole row. In a row of 600
    // it stops at its maximum of 500, and about 50 remain on either side.
    centred->addWidget(button, 1000);
    centred->addStretch(1);
    cv->addLayout(centred);
    state->contact = button;
    state->contactText = label;
    state->contactIcon = icon;
    state->spinner = spinner;
    // The button is the context object, so the connection and its hold on the state end with the
    // button.
    QObject::connect(button, &QPushButton::clicked, button, [state] { detach(contact(state)); });

    QLabel *hint = plainLabel(QStringLiteral("Откроется чат с пользователем @") + kSupportUsername +
                                  QStringLiteral("\nвнутри ПЕВРА"),
                              card, QStringLiteral("muted"));
    hint->setAlignment(Qt::AlignCenter);
    cv->addWidget(hint);
    QLabel *error = plainLabel(QString(), card, QStringLiteral("error"));
    error->setObjectName(QStringLiteral("support-error"));
    error->setAlignment(Qt::AlignCenter);
    error->hide();
    cv->addWidget(error);
    state->error = error;
    // Gives the button its idle text. It has to come after the state's label, icon and spinner are
    // assigned.
    state->showBusy();
    v->addWidget(card);

    auto *thanks = new QHBoxLayout;
    thanks->addStretch(1);
    thanks->addWidget(new GIcon(QStringLiteral("heart"), 16, c.muted(), 1.8, column));
    thanks->addWidget(plainLabel(QStringLiteral("Поддержка ПЕВРА"), column, QStringLiteral("muted")));
    thanks->addStretch(1);
    v->addLayout(thanks);

    auto *expand = new QToolButton(column);
    expand->setObjectName(QStringLiteral("build-info-toggle"));
    expand->setText(QStringLiteral("Информация о сборке"));
    expand->setCheckable(true);
    expand->setArrowType(Qt::RightArrow);
    expand->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    expand->setAutoRaise(true);
    expand->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; }").arg(c.muted().name()));
    v->addWidget(expand);
    QLabel *note = plainLabel(kBuildNote, column, QStringLiteral("muted"));
    note->setObjectName(QStringLiteral("build-info"));
    // Hidden to match the unchecked toggle and its right-pointing arrow.
    note->hide();
    v->addWidget(note);
    v->addStretch(1);

    auto *scroll = new FittingScroll(panel);
    stylePanelScroll(scroll);
    // Set once the column has its layout, as QScrollArea requires for the widget to be laid out
    // and shown properly.
    scroll->setWidget(column);
    QObject::connect(expand, &QToolButton::toggled, note, [expand, note, dialog, column, scroll](bool open) {
        expand->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        note->setVisible(open);
        // The card grows with the column, up to the window.
        column->layout()->activate();
        // Order matters: the column's layout is brought up to date first, so that sizeHint() sees
        // the note's new visibility; then the cached sizes of the panel are dropped, and place()
        // comes last to work with the new ones.
        scroll->updateGeometry();
        dialog->panelLayout()->invalidate();
        dialog->place();
    });
    dialog->panelLayout()->addWidget(scroll, 1);
    // Covers the other ways of closing. If the close button or a finished contact() has already
    // answered, this has no effect.
    QObject::connect(dialog, &ModalLayer::dismissed, dialog, [state] { state->answer(std::nullopt); });
}

} // namespace pevra
