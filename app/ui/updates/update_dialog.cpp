/*
 * Shows the state of an update and turns its buttons into steps. The constructor builds the
 * widgets once; rebuild() then derives texts, visibility and enabled states from updates_, the
 * call service, busy_ and localError_. Change signals from the updates object and the call service
 * lead back to rebuild(), which ends in fit() to size the scrolled body. The buttons start
 * coroutines that may outlive the dialog, so they hold a QPointer to it and test it after waiting
 * before touching members.
 */
#include "ui/updates/update_dialog.h"

#include "core/controller/pevra_controller.h"
#include "core/updates/update_error.h"
#include "core/updates/installer_starter.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace pevra {

namespace {

constexpr QRgb kErrorColor = 0xFFE5484D;

// Word wrap makes a label's height depend on its width, which is why fit() asks the layout for a
// height at a given width. The colour is written by name() as #rrggbb, so an alpha value passed in
// is not carried over.
QLabel *textLabel(QWidget *parent, const QString &name, QColor colour, int pixelSize = 14) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // notes come from the feed
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    return label;
}

// The primary flag picks filled or text-only styling. HexArgb is used for the selection and line
// colours so that their alpha reaches the style sheet; a disabled primary button takes the line
// colour as background and muted text.
QPushButton *dialogButton(QWidget *parent, const QString &name, bool primary, const PevraColors &c) {
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 14px; border: none; border-radius: 10px;"
                                         " background: %1; color: %2; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:disabled { background: %4; color: %5; }")
                              .arg(primary ? QColor::fromRgba(kSeedColor).name() : QStringLiteral("transparent"),
                                   primary ? QStringLiteral("#ffffff") : c.accent().name(),
                                   primary ? QColor::fromRgba(kSeedColor).lighter(115).name()
                                           : c.selection().name(QColor::HexArgb),
                                   primary ? c.line().name(QColor::HexArgb) : QStringLiteral("transparent"),
                                   c.muted().name()));
    return button;
}

} // namespace

UpdateDialog::UpdateDialog(QWidget *anchor, PevraUpdates *updates, PevraController *controller, Install install,
                           QString downloadDirectory)
    : ModalLayer(anchor, Placement::centre, kMaxWidth), updates_(updates), controller_(controller),
      install_(std::move(install)), downloadDirectory_(std::move(downloadDirectory)) {
    setObjectName(QStringLiteral("update-dialog"));
    const PevraColors c = PevraColors::of(parentWidget());
    panelLayout()->setContentsMargins(22, 20, 22, 14);
    panelLayout()->setSpacing(12);

    auto *head = new QHBoxLayout;
    head->setSpacing(12);
    auto *tile = new QWidget(panel());
    tile->setFixedSize(40, 40);
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;").arg(c.selection().name(QColor::HexArgb)));
    auto *tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(8, 8, 8, 8);
    tileLayout->addWidget(new GIcon(QStringLiteral("download"), 24, c.accent(), 1.8, tile));
    head->addWidget(tile);
    title_ = textLabel(panel(), QStringLiteral("update-title"), c.text(), 18);
    QFont tf = title_->font();
    tf.setWeight(QFont::DemiBold);
    title_->setFont(tf);
    head->addWidget(title_, 1);
    panelLayout()->addLayout(head);

    // Only the body scrolls. The title and the button row are added to the panel outside it, so
    // long release notes cannot push the buttons out of reach.
    auto *scroll = scroll_ = new QScrollArea(panel());
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *body = body_ = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    installed_ = textLabel(body, QStringLiteral("update-installed"), c.muted());
    current_ = textLabel(body, QStringLiteral("update-current"), c.text());
    version_ = textLabel(body, QStringLiteral("update-version"), c.text(), 15);
    notes_ = textLabel(body, QStringLiteral("update-notes"), c.text());
    size_ = textLabel(body, QStringLiteral("update-size"), c.muted());
    keep_ = textLabel(body, QStringLiteral("update-keep"), c.muted());
    progress_ = new QProgressBar(body);
    progress_->setObjectName(QStringLiteral("update-progress"));
    // A thousand steps move the bar in tenths of a percent; rebuild() scales the 0 to 1 progress
    // by the same 1000, so the two must change together.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: %1; }"
                                            "QProgressBar::chunk { border-radius: 3px; background: %2; }")
                                 .arg(c.line().name(QColor::HexArgb), QColor::fromRgba(kSeedColor).name()));
    percent_ = textLabel(body, QStringLiteral("update-percent"), c.muted());
    ready_ = textLabel(body, QStringLiteral("update-ready"), c.text());
    callNote_ = textLabel(body, QStringLiteral("update-call"), c.muted());
    error_ = textLabel(body, QStringLiteral("update-error"), QColor::fromRgba(kErrorColor));
    // The order of this list is the order on screen from top to bottom.
    for (QWidget *w : std::initializer_list<QWidget *>{installed_, current_, version_, notes_, size_, keep_, progress_,
                                                       percent_, ready_, callNote_, error_})
        column->addWidget(w);
    column->addStretch(1);
    scroll->setWidget(body);
    panelLayout()->addWidget(scroll, 1);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    close_ = dialogButton(panel(), QStringLiteral("update-close"), false, c);
    retry_ = dialogButton(panel(), QStringLiteral("update-retry"), false, c);
    retry_->setText(QStringLiteral("Повторить"));
    action_ = dialogButton(panel(), QStringLiteral("update-action"), true, c);
    row->addWidget(close_);
    row->addWidget(retry_);
    row->addWidget(action_);
    panelLayout()->addLayout(row);

    const QPointer<UpdateDialog> self(this);
    connect(close_, &QPushButton::clicked, this, [self] {
        if (self) detach(self->closeStep());
    });
    connect(retry_, &QPushButton::clicked, this, [self] {
        if (self && self->updates_) detach(self->updates_->check(true));
    });
    connect(action_, &QPushButton::clicked, this, [self] {
        if (self) detach(self->actionStep());
    });
    if (updates_) connect(updates_, &PevraUpdates::changed, this, &UpdateDialog::rebuild);
    // A call that starts or ends while the dialog is open has to switch the install button and the
    // call note, so call changes run rebuild() as well.
    if (controller_ && controller_->calls())
        connect(controller_->calls(), &CallService::changed, this, &UpdateDialog::rebuild);
    rebuild();
}

// Without a controller or a call service this counts as no call, so installing is not held back.
bool UpdateDialog::callActive() const {
    return controller_ && controller_->calls() && controller_->calls()->active();
}

// Can run any number of times, since it sets every state anew from its sources. Once updates_ is
// gone it returns at once and the last shown state stays.
void UpdateDialog::rebuild() {
    if (!updates_) return;
    const std::optional<NativeRelease> &release = updates_->release();
    const UpdatePhase phase = updates_->phase();
    const bool downloading = updates_->downloading();
    const bool call = callActive();
    setLocked(downloading || busy_);

    title_->setText(release ? QStringLiteral("Доступно обновление ПЕВРА") : QStringLiteral("Обновления ПЕВРА"));
    installed_->setText(QStringLiteral("Установлена версия ") + updates_->currentVersion());
    current_->setText(QStringLiteral("У вас актуальная версия ПЕВРА."));
    // Shown only after a check that ended without a release, so a check still running or a failed
    // one does not claim the version is current.
    current_->setVisible(!release && phase == UpdatePhase::current);
    for (QWidget *w : std::initializer_list<QWidget *>{version_, notes_, size_, keep_}) w->setVisible(bool(release));
    if (release) {
        version_->setText(QStringLiteral("Новая версия ") + release->version);
        // Notes made of blanks alone count as missing and get the general text; other notes are
        // shown untrimmed.
        notes_->setText(release->notes.trimmed().isEmpty() ? QStringLiteral("Улучшения и исправления для ПЕВРА.")
                                                           : release->notes);
        // Divides by 1024 * 1024: 73400320 bytes read as 70.0.
        size_->setText(QString::number(double(release->bytes) / 1048576.0, 'f', 1) + QStringLiteral(" МБ · Windows"));
        keep_->setText(QStringLiteral(
            "Аккаунт, чаты и настройки сохранятся. Скачивание начнётся только по вашей команде."));
    }
    progress_->setVisible(release && downloading);
    percent_->setVisible(release && downloading);
    if (downloading) {
        // The clamp keeps the bar within its range. The percentage is rounded down: 0.625 sets the
        // bar to 625 and reads 62%, and 0.999 still reads 99%, so 100% appears only at full
        // progress.
        const double p = std::clamp(updates_->progress(), 0.0, 1.0);
        progress_->setValue(int(p * 1000));
        percent_->setText(QStringLiteral("Скачивание: ") + QString::number(int(std::floor(p * 100))) + QStringLiteral("%"));
    }
    ready_->setVisible(release && phase == UpdatePhase::ready);
    ready_->setText(QStringLiteral("Файл скачан, контрольная сумма проверена. Нажмите «Установить» для открытия "
                                   "системного установщика."));
    callNote_->setVisible(release && call);
    callNote_->setText(QStringLiteral("Обновление можно скачать сейчас. Установка будет доступна после завершения звонка."));
    // A failure of the dialog's own step hides the one from updates_ until actionStep() clears it.
    const std::optional<QString> error = localError_ ? localError_ : updates_->error();
    error_->setVisible(bool(error));
    if (error) error_->setText(*error);

    // The wording follows the branches of closeStep(): cancel a running download, close when
    // nothing is on offer, or put the release off.
    close_->setText(downloading ? QStringLiteral("Отменить загрузку")
                    : !release  ? QStringLiteral("Закрыть")
                                : QStringLiteral("Позже"));
    // Disabling the focused button hands the keyboard on, possibly to a screen below the
    // dialog; it comes back here so that Escape reaches the dialog once it is allowed again.
    const auto holdsFocus = [this] {
        const QWidget *focus = QApplication::focusWidget();
        return focus && (focus == this || isAncestorOf(focus));
    };
    // Must be read before the buttons below change, because disabling or hiding the focused one
    // moves the focus immediately.
    const bool focused = holdsFocus();
    // Stays enabled during a download, as it is then the cancel button; only opening the installer
    // disables it.
    close_->setEnabled(!busy_);
    // Checking again is offered only when no release is known. With a release and an error, the
    // action button remains as the way to try again.
    retry_->setVisible(!release && phase == UpdatePhase::error);
    action_->setVisible(bool(release));
    // busy_ is tested first because the phase can still be ready while the installer is being
    // opened.
    action_->setText(busy_                        ? QStringLiteral("Открываем…")
                     : phase == UpdatePhase::ready ? QStringLiteral("Установить")
                                                   : QStringLiteral("Обновить"));
    // A call blocks installing but not downloading: with a call active the button works until the
    // phase is ready, then waits for the call to end. actionStep() does not test for a call itself
    // and relies on this.
    action_->setEnabled(!downloading && !busy_ && !(phase == UpdatePhase::ready && call));
    if (focused && !holdsFocus()) setFocus(Qt::OtherFocusReason);
    // Comes after all text and visibility changes, as hidden labels take no height in the layout.
    fit();
    // Labels shown just now appear on the next turn; measure again then.
    QMetaObject::invokeMethod(this, [self = QPointer<UpdateDialog>(this)] {
        if (self) self->fit();
    }, Qt::QueuedConnection);
}

void UpdateDialog::fit() {
    const int viewport = scroll_->viewport()->width();
    // Before the first layout the viewport width is not usable, so it is estimated from the
    // window, less 44 for the panel's side margins of 22 each. A window 400 wide gives min(460,
    // 368) - 44 = 324; a wide one gives 416; the result never falls below 200.
    const int width = viewport > 100 ? viewport
                                     : std::max(200, std::min(kMaxWidth, parentWidget() ? parentWidget()->width() - 32 : kMaxWidth) - 44);
    // Applies pending label changes first, otherwise the height below could be measured from the
    // old contents.
    body_->layout()->activate();
    const int natural = body_->layout()->hasHeightForWidth() ? body_->layout()->heightForWidth(width)
                                                             : body_->sizeHint().height();
    // Leaves 220 of the window's height for everything around the body, but grants the body at
    // least 120. In a window 700 high the room is 480: text needing 300 gets 300, text needing 600
    // gets 480 and scrolls.
    const int room = parentWidget() ? std::max(120, parentWidget()->height() - 220) : natural;
    scroll_->setFixedHeight(std::min(natural, room));
}

// Cancelling a download leaves the dialog open, so a second press is needed to close it. While the
// installer is being opened the call does nothing.
QCoro::Task<void> UpdateDialog::closeStep() {
    if (!updates_ || busy_) co_return;
    if (updates_->downloading()) {
        updates_->cancelDownload();
        co_return;
    }
    const QPointer<UpdateDialog> self(this);
    if (updates_->release()) co_await updates_->later();
    // The dialog may have been destroyed or begun closing during the wait for later(), so both are
    // tested before finishing.
    if (self && !self->closing()) self->finish();
}

// The phase decides what the one button does: install when the file is ready, otherwise download.
QCoro::Task<void> UpdateDialog::actionStep() {
    if (busy_ || !updates_) co_return;
    localError_.reset();
    const QPointer<UpdateDialog> self(this);
    if (updates_->phase() == UpdatePhase::ready) {
        // Set before rebuild() and the wait, so that the buttons are disabled and a repeated call
        // returns at the top instead of starting a second install.
        busy_ = true;
        rebuild();
        try {
            co_await install_();
        } catch (const InstallerStartError &) {
            // The platform's reason is technical and not for the user.
            if (self) self->localError_ = QStringLiteral("Не удалось открыть системный установщик");
        } catch (const UpdateError &error) {
            if (self) self->localError_ = error.message();
        } catch (...) {
            // Catching everything else ensures that busy_ is reset below; an exception passing
            // through would leave the dialog locked.
            if (self) self->localError_ = QStringLiteral("Не удалось начать установку. Данные не удалены. Повторите попытку.");
        }
        if (!self) co_return;
        // Reached after success and failure alike, so the dialog stays open and the button can be
        // used again.
        busy_ = false;
        rebuild();
        co_return;
    }
    if (downloadDirectory_.isEmpty()) {
        localError_ = QStringLiteral("Не удалось открыть папку загрузки");
        rebuild();
        co_return;
    }
    // Removes the cleared error from view before the download starts. No member is used after the
    // wait below, so no test of self is needed there.
    rebuild();
    co_await updates_->download(downloadDirectory_);
}

void UpdateDialog::mousePressEvent(QMouseEvent *event) {
    // A tap outside never closes the update dialog.
    event->accept();
}

// Escape is let through under the same conditions that lift the lock in rebuild(). Every other
// key, and Escape during work, is accepted here so that it does not travel on to the parent
// widget.
void UpdateDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && updates_ && !updates_->downloading() && !busy_) {
        dismiss();
        return;
    }
    event->accept();
}

} // namespace pevra
