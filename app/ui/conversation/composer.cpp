/*
 * Provides the message field and the bar around it. ComposerInput grows with its text and limits
 * typed, composed and pasted input through budget(), measured in graphemes; its send key only
 * emits a signal. Composer stores the text as the chat's draft on each change and keeps at most
 * one of two modes, reply or edit, which updateMode() turns into banner and buttons. Sending
 * passes from send() to sendTask(), which takes a different path for secret chats, new messages
 * and edits; busy_ blocks a second send while a secret message or an edit is awaited.
 */
#include "ui/conversation/composer.h"

#include "core/api/api_error.h"
#include "core/controller/pevra_controller.h"
#include "ui/conversation/composer_rules.h"
#include "ui/conversation/line_label.h"
#include "ui/conversation/round_button.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

namespace pevra {

// ---- input ----

namespace {
constexpr int kInputTextSize = 15;
constexpr int kInputPadV = 4;
constexpr int kButton = 44;
constexpr int kSmile = 34;
} // namespace

ComposerInput::ComposerInput(QWidget *parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("message-input"));
    setPlaceholderText(QStringLiteral("Сообщение"));
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The input is plain text in both emoji styles: its emoji come from the colour emoji font.
    new EmojiFontHighlighter(document());
    // The pill around it is the field; the input itself is borderless and transparent.
    setStyleSheet(QStringLiteral("QPlainTextEdit#message-input { background: transparent; border: none;"
                                 " padding: 0; }"));
    viewport()->setAutoFillBackground(false);
    QFont f = font();
    f.setPixelSize(kInputTextSize);
    setFont(f);
    document()->setDocumentMargin(2);
    // The vertical policy is fixed because updateHeight() sets the height itself from the number
    // of lines.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerInput::updateHeight);
    // Text edits are not the only cause of a new height: when the width changes, the same text
    // wraps into more or fewer lines, which this signal reports.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ComposerInput::updateHeight);
    updateHeight();
}

bool ComposerInput::composing() const {
    // Text still being composed by an input method is not part of the document; it is kept in the
    // layout of the cursor's block.
    const QTextLayout *layout = textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

int ComposerInput::visibleLines() const {
    // The plain-text layout measures its height in lines.
    const int lines = int(std::ceil(document()->documentLayout()->documentSize().height()));
    // An empty field keeps the minimum height, and text beyond the maximum number of lines scrolls
    // inside the field instead of growing it further.
    return std::clamp(lines, composer::kMinLines, composer::kMaxLines);
}

QSize ComposerInput::sizeHint() const {
    const int line = QFontMetrics(font()).lineSpacing();
    const int margins = int(2 * document()->documentMargin()) + 2 * kInputPadV;
    // The margins come to 2 * 2 + 2 * 4 = 12, so two lines with a spacing of 18 need 48.
    return {120, visibleLines() * line + margins};
}

void ComposerInput::updateHeight() {
    const int h = sizeHint().height();
    // Setting the height can bring on another layout and thus this method again; the comparison
    // ends that cycle once the height fits.
    if (height() != h) {
        setFixedHeight(h);
        updateGeometry();
    }
}

int ComposerInput::budget() const {
    const QTextCursor c = textCursor();
    const int current = composer::graphemeCount(toPlainText());
    const int selected = c.hasSelection() ? composer::graphemeCount(c.selectedText()) : 0;
    // Selected text counts as free, because the next insertion replaces it: a full field with 3
    // graphemes selected has room for 3. Text set from a draft or a message may exceed the limit,
    // hence the floor of 0.
    return std::max(0, composer::kMaxGraphemes - (current - selected));
}

void ComposerInput::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Read once, before any handling of the key can alter the composition, and used for both
        // decisions below.
        const bool composingNow = composing();
        if (composer::enterAction(key, event->modifiers(), event->type() == QEvent::KeyPress, composingNow) ==
            composer::EnterAction::send) {
            event->accept();
            emit sendRequested();
            return;
        }
        if (!composingNow) {
            // A line break of our own: one "\n", whatever the key or modifier.
            event->accept();
            // With no room left the line break is swallowed, since the event has already been
            // accepted.
            if (budget() > 0) insertPlainText(QStringLiteral("\n"));
            return;
        }
        // While text is being composed, Enter belongs to the composition and is left to the base
        // class.
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const QString typed = event->text();
    // Only printable characters are held back when the field is full. Backspace and the arrow keys
    // produce no printable text and still work, as do shortcuts with Control or Meta.
    const bool printable = !typed.isEmpty() && typed.at(0).isPrint();
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) && budget() <= 0) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ComposerInput::inputMethodEvent(QInputMethodEvent *event) {
    const QString commit = event->commitString();
    // Without committed text the event only changes the composition, which does not count against
    // the limit yet.
    if (commit.isEmpty()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    const int room = budget();
    if (composer::graphemeCount(commit) <= room) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // Only what fits of the composed text goes in; the composition itself goes on.
    QInputMethodEvent clipped(event->preeditString(), event->attributes());
    // The cut falls between graphemes, so an emoji made of several code units goes in whole or not
    // at all. The replacement range is carried over, because the input method may be replacing
    // text that is already there.
    clipped.setCommitString(commit.left(composer::graphemePrefixLength(commit, room)),
                            event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&clipped);
    // The base class has seen the clipped copy, so the original event has to be accepted here.
    event->accept();
}

void ComposerInput::insertFromMimeData(const QMimeData *source) {
    if (!source || !source->hasText()) return;
    const QString text = source->text();
    // Takes plain text alone, whatever other formats the source offers, and cuts it to the room
    // left. A selection counts towards that room and is replaced by the insertion.
    insertPlainText(text.left(composer::graphemePrefixLength(text, budget())));
    ensureCursorVisible();
}

// ---- composer ----

namespace {
QString bodyOf(const Message &m) {
    return m.body();
}
} // namespace

Composer::Composer(PevraController *controller, const Chat &chat, ComposerHooks hooks, QWidget *parent)
    : QWidget(parent), controller_(controller), chat_(chat), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("composer"));
    const PevraColors c = PevraColors::of(parent ? parent : this);
    const bool secret = chat_.secret();

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 14, 12, 12);
    // The stretches on both sides have no weight, so the column takes the full width until it
    // reaches its maximum; beyond that they share the rest and keep it centred.
    outer->addStretch(0);
    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("composer-column"));
    column->setMaximumWidth(kMaxWidth);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);

    // The reply / edit banner.
    auto *banner = new Glass(16, 16, std::nullopt, column);
    banner->setObjectName(QStringLiteral("composer-banner"));
    auto *bl = new QHBoxLayout(banner);
    bl->setContentsMargins(14, 6, 6, 6);
    bl->setSpacing(10);
    bannerIcon_ = new GIcon(QStringLiteral("reply"), 20, c.accent(), 1.8, banner);
    bl->addWidget(bannerIcon_);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    bannerTitle_ = new LineLabel(QString(), 13, true, banner);
    bannerTitle_->setObjectName(QStringLiteral("banner-title"));
    bannerTitle_->setColor(c.accent());
    bannerBody_ = new LineLabel(QString(), 13, false, banner);
    bannerBody_->setObjectName(QStringLiteral("banner-body"));
    texts->addWidget(bannerTitle_);
    texts->addWidget(bannerBody_);
    bl->addLayout(texts, 1);
    auto *cancel = new GButton(
        QStringLiteral("close"), QStringLiteral("Отменить"), [this] { cancelMode(); }, false, 34, c.muted(),
        banner);
    cancel->setObjectName(QStringLiteral("banner-cancel"));
    cancel_ = cancel;
    bl->addWidget(cancel);
    banner->hide();
    banner_ = banner;
    v->addWidget(banner);

    // The row.
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    attach_ = roundGlassButton(
        QStringLiteral("attach"), QStringLiteral("Прикрепить файл"),
        [this] {
            if (!chat_.secret() && hooks_.attach) hooks_.attach();
        },
        kButton, c.text(), column);
    attach_->setObjectName(QStringLiteral("composer-attach"));
    row->addWidget(attach_, 0, Qt::AlignBottom);

    auto *pill = new Glass(22, 16, std::nullopt, column);
    pill->setObjectName(QStringLiteral("composer-pill"));
    auto *pl = new QHBoxLayout(pill);
    pl->setContentsMargins(14, 5, 5, 5);
    pl->setSpacing(4);
    input_ = new ComposerInput(pill);
    pl->addWidget(input_, 1, Qt::AlignVCenter);
    smile_ = new GButton(
        QStringLiteral("smile"), QStringLiteral("Эмодзи"), [this] { emit pickerToggled(); }, false, kSmile,
        c.muted(), pill);
    smile_->setObjectName(QStringLiteral("composer-smile"));
    smile_->setVisible(hooks_.picker);
    pl->addWidget(smile_, 0, Qt::AlignBottom);
    row->addWidget(pill, 1, Qt::AlignBottom);

    sendButton_ = new GButton(
        QStringLiteral("arrow-up"), QStringLiteral("Отправить"), [this] { send(); }, false, kButton,
        QColor(Qt::white), column);
    sendButton_->setObjectName(QStringLiteral("composer-send"));
    sendButton_->setBackground(QColor::fromRgba(kSeedColor));
    row->addWidget(sendButton_, 0, Qt::AlignBottom);
    mic_ = roundGlassButton(
        QStringLiteral("mic"), QStringLiteral("Голосовое сообщение"),
        [this] {
            if (!chat_.secret() && hooks_.recordVoice) hooks_.recordVoice();
        },
        kButton, c.text(), column);
    mic_->setObjectName(QStringLiteral("composer-mic"));
    row->addWidget(mic_, 0, Qt::AlignBottom);
    v->addLayout(row);

    pickerCard_ = new Glass(18, 16, std::nullopt, column);
    pickerCard_->setObjectName(QStringLiteral("composer-picker"));
    auto *cl = new QVBoxLayout(pickerCard_);
    cl->setContentsMargins(6, 6, 6, 6);
    pickerCard_->hide();
    v->addWidget(pickerCard_);

    Q_UNUSED(secret);
    // The draft first, then listening: filling the input is no change of the draft.
    if (controller_) {
        if (const auto draft = controller_->drafts().value(chat_.id())) input_->setPlainText(*draft);
    }
    input_->moveCursor(QTextCursor::End);
    // Set by hand because textChanged() was not connected while the draft was filled in;
    // updateMode() below needs it to choose between send and microphone.
    hasText_ = !input_->toPlainText().trimmed().isEmpty();
    connect(input_, &QPlainTextEdit::textChanged, this, &Composer::textChanged);
    connect(input_, &ComposerInput::sendRequested, this, &Composer::send);
    updateMode();
}

void Composer::restyle() {
    const PevraColors c = PevraColors::of(this);
    styleRoundGlassButton(attach_, c.text());
    styleRoundGlassButton(mic_, c.text());
    smile_->setColor(c.muted());
    cancel_->setColor(c.muted());
    bannerIcon_->setColor(c.accent());
    bannerTitle_->setColor(c.accent());
}

// mic_ is the last created of the widgets that restyle() touches, so testing it alone shows that
// all of them exist.
void Composer::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // The view hears of a new look before its children have the new palette, so the composer
    // takes its colours when its own palette changes.
    if (event->type() == QEvent::PaletteChange && mic_) restyle();
}

void Composer::textChanged() {
    // Runs for changes made by code as well, so clearing the input after a send also empties the
    // stored draft.
    if (controller_) controller_->drafts().set(chat_.id(), input_->toPlainText());
    const bool has = !input_->toPlainText().trimmed().isEmpty();
    // The buttons change only when the text turns from blank to not blank or back. Spaces and line
    // breaks alone count as blank, so the microphone stays.
    if (has != hasText_) {
        hasText_ = has;
        updateMode();
    }
}

void Composer::updateMode() {
    sendButton_->setVisible(hasText_);
    mic_->setVisible(!hasText_);
    sendButton_->setToolTip(editing_ ? QStringLiteral("Сохранить") : QStringLiteral("Отправить"));
    sendButton_->setAccessibleName(sendButton_->toolTip());
    // startReply() and startEdit() each clear the other mode, so at most one is set. The lines
    // below dereference replyingTo_ only when editing_ is empty, which this condition makes valid.
    const bool showBanner = replyingTo_ || editing_;
    if (showBanner) {
        const PevraColors c = PevraColors::of(this);
        bannerIcon_->setName(editing_ ? QStringLiteral("compose") : QStringLiteral("reply"));
        bannerIcon_->setColor(c.accent());
        bannerTitle_->setText(editing_ ? QStringLiteral("Редактирование") : replyingTo_->author().name());
        bannerBody_->setText(bodyOf(editing_ ? *editing_ : *replyingTo_));
    }
    banner_->setVisible(showBanner);
    updateGeometry();
}

void Composer::startReply(const Message &message) {
    replyingTo_ = message;
    editing_.reset();
    updateMode();
    input_->setFocus();
}

void Composer::startEdit(const Message &message) {
    editing_ = message;
    replyingTo_.reset();
    updateMode();
    // The message's text takes the place of what stood in the input, whereas a reply leaves that
    // text alone.
    input_->setPlainText(message.body());
    input_->moveCursor(QTextCursor::End);
    input_->setFocus();
}

void Composer::cancelMode() {
    replyingTo_.reset();
    editing_.reset();
    updateMode();
}

void Composer::insertGlyph(const QString &glyph) {
    // The cursor always has a valid position: without a selection the glyph goes where it stands.
    QTextCursor cursor = input_->textCursor();
    // A selection is replaced by the glyph. The cursor is a copy, so it is set back below to leave
    // the input's cursor behind the glyph.
    cursor.insertText(glyph);
    input_->setTextCursor(cursor);
    // Typing goes on in the input, not in the picker that was clicked.
    input_->setFocus(Qt::OtherFocusReason);
}

void Composer::setPicker(QWidget *picker) {
    // The previous picker is detached but not deleted: it belongs to the caller, and ChatView
    // deletes it after passing null here.
    if (picker_ && picker_ != picker) picker_->setParent(nullptr);
    picker_ = picker;
    if (picker) {
        picker->setParent(pickerCard_);
        pickerCard_->layout()->addWidget(picker);
        // Changing a widget's parent hides it, so it must be shown again.
        picker->show();
    }
    pickerCard_->setVisible(picker != nullptr);
    updateGeometry();
}

std::optional<Message> Composer::current(const Message &message) const {
    if (!controller_) return std::nullopt;
    if (const Message *m = controller_->messagesFor(chat_.id()).findId(message.id())) return *m;
    return std::nullopt;
}

void Composer::send() {
    if (!controller_) return;
    QPointer<PevraController> controller = controller_;
    // Errors thrown anywhere in sendTask() end up in this handler, which holds the controller so
    // that they are reported even after the composer has gone.
    detach(sendTask(), [controller](std::exception_ptr e) {
        if (controller) controller->report(e);
    });
}

// Marks the composer busy while a request that the input waits for runs, however it ends.
struct Composer::Busy {
    explicit Busy(Composer *composer) : composer(composer) { composer->busy_ = true; }
    // Runs on normal return and when the request throws. The guarded pointer matters because the
    // composer can be destroyed while the request is pending.
    ~Busy() {
        if (composer) composer->busy_ = false;
    }
    QPointer<Composer> composer;
};

QCoro::Task<void> Composer::sendTask() {
    const std::optional<QString> text = composer::sendableText(input_->toPlainText());
    // Ordinary messages do not set busy_, so several can be sent in quick succession; they wait
    // only for a secret message or an edit in progress.
    if (!text || busy_ || !controller_) co_return;
    const QPointer<Composer> self(this);
    const QPointer<PevraController> controller = controller_;
    const QString chatId = chat_.id();
    controller->typing(chatId);

    if (chat_.secret()) {
        // Nothing leaves the input until the server has the message.
        const Busy busy(this);
        QCoro::Task<bool> task = controller->send(chatId, *text);
        const bool ok = co_await std::move(task);
        if (!self) co_return;
        // The user may have typed on during the wait. If "ok" was sent and the input now reads "ok
        // then", it is left as it is.
        if (ok && input_->toPlainText().trimmed() == *text) input_->clear();
        co_return;
    }

    if (!editing_) {
        // The reply is copied before the mode is reset, because the send further down still needs
        // it.
        const std::optional<Message> reply = replyingTo_;
        input_->clear();
        replyingTo_.reset();
        updateMode();
        // The controller shows the message at once and keeps a failed one with its retry.
        detach(controller->send(chatId, *text, reply), [controller](std::exception_ptr e) {
            if (controller) controller->report(e);
        });
        // ChatView answers this signal by scrolling to the newest message.
        emit sent();
        input_->setFocus();
        co_return;
    }

    // Saving an edit: the message as the controller holds it now, not the copy from the menu.
    const std::optional<Message> target = current(*editing_);
    // The edit mode ends but the typed text stays in the input, and the exception reaches the
    // handler in send().
    if (!target) {
        editing_.reset();
        updateMode();
        throw ApiError(404, QStringLiteral("Сообщение удалено или недоступно"));
    }
    const Busy busy(this);
    QCoro::Task<void> task = controller->edit(*target, *text);
    // If the request fails, the exception leaves the function here: text and edit mode remain for
    // another try, and only the busy mark is lifted.
    co_await std::move(task);
    if (!self) co_return;
    if (input_->toPlainText().trimmed() == *text) input_->clear();
    editing_.reset();
    updateMode();
}

void Composer::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const PevraColors c = PevraColors::of(this);
    QLinearGradient g(0, 0, 0, height());
    QColor top = c.panel();
    top.setAlpha(0);
    QColor bottom = c.panel();
    bottom.setAlpha(230);
    // Both ends use the panel colour and differ in alpha alone, so messages fade without a tint.
    // In a composer 82 high the full 230 is reached after about 45 px and holds down to the bottom
    // edge.
    g.setColorAt(0, top);
    g.setColorAt(0.55, bottom);
    g.setColorAt(1, bottom);
    p.fillRect(rect(), g);
}

} // namespace pevra
