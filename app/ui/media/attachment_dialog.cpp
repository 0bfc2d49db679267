/*
 * Takes a file from the picker through a caption dialog to an upload and then a chat message.
 * chooseAttachment() fills in missing services, checks the file, opens the dialog and waits until
 * it is destroyed. The dialog keeps its state in busy_, progress_, error_ and upload_, and
 * refresh() carries that state to the widgets, so code that changes them calls it afterwards.
 * send() uploads, sends and closes; after an exception it stays open with the error, and a
 * finished upload is kept for the next try.
 */
#include "ui/media/attachment_dialog.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/completion.h"
#include "core/controller/pevra_controller.h"
#include "core/media/media_helpers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/file_dialogs.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace pevra {

namespace {

const QString kTooBig = QStringLiteral("Максимальный размер файла — 100 МБ");
const QString kLeftForRetry = QStringLiteral("Сообщение осталось в переписке с кнопкой повтора");
constexpr int kCardPadding = 22;
constexpr int kPreviewRadius = 12;
constexpr int kFileIcon = 72;
constexpr int kCaptionLines = 3;
// Fine steps keep the bar smooth: a fraction of 0.375 is shown as 375 of 1000.
constexpr int kProgressSteps = 1000;

// A function pointer does not carry default arguments, so this wrapper supplies the one-argument
// form the service is called with.
QCoro::Task<std::optional<QString>> systemOpenFile(QWidget *anchor) { return chooseOpenFile(anchor); }

// A scroll area as tall as what it holds, so that the card is only as high as it needs and
// scrolls only in a window too low for it.
class FittingScroll : public QScrollArea {
public:
    explicit FittingScroll(QWidget *content) {
        stylePanelScroll(this);
        setWidget(content);
        content->installEventFilter(this);
    }
    // QScrollArea caps its own hint at a size based on the font, so the content's hint is passed
    // on instead.
    QSize sizeHint() const override {
        const QWidget *w = widget();
        return w ? w->sizeHint() : QScrollArea::sizeHint();
    }
    bool eventFilter(QObject *watched, QEvent *event) override {
        // What it holds changed its size: so does its wish, which the card's layout caches.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        // The base class watches its content through this same filter to update the scroll range,
        // so the call must stay.
        return QScrollArea::eventFilter(watched, event);
    }
};

// The pixmap has device pixels but is painted in logical ones: a picture shown at 200 by 100 with
// a ratio of 2 gets 400 by 200 pixels.
QPixmap rounded(const QImage &image, QSize shown, qreal dpr) {
    QPixmap out(shown * dpr);
    out.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, and the corners outside the clip are never painted.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(shown)), kPreviewRadius, kPreviewRadius);
    p.setClipPath(clip);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(shown)), image);
    return out;
}

} // namespace

// Only empty entries are filled, so a caller can replace single services and passing a completed
// set again changes nothing. The defaults hold a guarded pointer because they may be called after
// the controller is gone.
AttachmentServices attachmentServices(PevraController *controller, AttachmentServices given) {
    const QPointer<PevraController> c = controller;
    if (!given.openFile) given.openFile = systemOpenFile;
    if (!given.upload) {
        given.upload = [c](QString file, QString kind, QString type,
                           std::function<void(double)> progress) -> QCoro::Task<QJsonObject> {
            // This lambda is not a coroutine, so the exception leaves at the call itself and not
            // at the await. The call therefore has to stand inside the caller's try block, as it
            // does in send().
            if (!c || !c->api()) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
            return c->api()->upload(std::move(file), std::move(kind), std::move(type), std::move(progress));
        };
    }
    if (!given.send) {
        given.send = [c](QString chatId, QString caption, QJsonObject special) -> QCoro::Task<bool> {
            // The inner coroutine exists only to give a task that yields false; it captures
            // nothing, so nothing in it can dangle.
            if (!c) return []() -> QCoro::Task<bool> { co_return false; }();
            return c->send(std::move(chatId), std::move(caption), std::nullopt, std::move(special));
        };
    }
    if (!given.report) {
        given.report = [c](std::exception_ptr failure) {
            if (c) c->report(failure);
        };
    }
    return given;
}

// The choice to send as a file wins over the type. Otherwise image/png gives image, video/mp4
// gives video, and application/pdf gives document.
QString attachmentKind(const QString &path, bool asFile) {
    if (asFile) return QStringLiteral("document");
    const QString type = mimeFor(path);
    if (type.startsWith(QLatin1String("image/"))) return QStringLiteral("image");
    if (type.startsWith(QLatin1String("video/"))) return QStringLiteral("video");
    return QStringLiteral("document");
}

// Negative progress counts as zero. 0.375 gives 38 percent, and 0.996 already reads 100 percent,
// while the text for processing waits for a full 1.
QString uploadProgressText(double progress) {
    if (progress >= 1) return QStringLiteral("Обработка и отправка…");
    return QStringLiteral("Загрузка %1%").arg(std::lround(std::max(0.0, progress) * 100));
}

QCoro::Task<void> chooseAttachment(QWidget *anchor, PevraController *controller, Chat chat,
                                   AttachmentServices services) {
    services = attachmentServices(controller, std::move(services));
    // The anchor can be destroyed while the picker is open, so after the await it is reached only
    // through this pointer.
    const QPointer<QWidget> view = anchor;
    try {
        auto choosing = services.openFile(anchor);
        const std::optional<QString> file = co_await std::move(choosing);
        if (!file || !view) co_return;
        const QFileInfo info(*file);
        // A folder or a path that no longer exists fails isFile(), and an empty file is refused
        // too. Throwing leads to the same report as a failure of the picker.
        if (!info.isFile() || info.size() == 0 || info.size() > kMaxAttachmentBytes) throw ApiError(0, kTooBig);
        // A view hidden in the meantime gets no dialog, but a refused file has been reported by
        // then.
        if (!view->isVisible()) co_return;
        auto closed = std::make_shared<Completion>();
        auto *dialog = new AttachmentDialog(view, chat, *file, services);
        // Destruction is the one end common to sending, cancelling and the loss of the host, so
        // the wait cannot hang on a path that emits no other signal. The lambda shares ownership
        // of the completion, which keeps it valid whichever side ends first.
        QObject::connect(dialog, &QObject::destroyed, [closed] { closed->finish(); });
        co_await finished(closed);
    } catch (...) {
        services.report(std::current_exception());
    }
}

AttachmentDialog::AttachmentDialog(QWidget *anchor, const Chat &chat, QString file, AttachmentServices services)
    : FormDialog(anchor, QStringLiteral("Отправить в «") + chat.peer().name() + QStringLiteral("»"), nullptr, kMaxWidth),
      chat_(chat), file_(std::move(file)), services_(std::move(services)) {
    setObjectName(QStringLiteral("attachment-dialog"));
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("attachment-column"));
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    // The type decides whether there is a preview at all; an image that cannot be decoded still
    // gets an icon from makePreview().
    if (mimeFor(file_).startsWith(QLatin1String("image/"))) v->addWidget(makePreview(column), 0, Qt::AlignHCenter);

    name_ = plainLabel(QFileInfo(file_).fileName(), column);
    name_->setObjectName(QStringLiteral("attachment-name"));
    name_->setWordWrap(true);
    v->addWidget(name_);

    caption_ = new QPlainTextEdit(column);
    caption_->setObjectName(QStringLiteral("attachment-caption"));
    caption_->setPlaceholderText(QStringLiteral("Подпись"));
    // Tab moves on to the next control instead of entering a tab character.
    caption_->setTabChangesFocus(true);
    caption_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    caption_->verticalScrollBar()->setProperty("thin", true);
    caption_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The vertical policy is fixed because fitCaption() sets the height itself.
    caption_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    limitGraphemes(caption_, kMaxCaption);
    v->addWidget(caption_);
    counter_ = plainLabel(QString(), column, QStringLiteral("muted"), 12);
    counter_->setObjectName(QStringLiteral("attachment-counter"));
    v->addWidget(counter_, 0, Qt::AlignRight);

    asFile_ = new QCheckBox(QStringLiteral("Отправить как файл"), column);
    asFile_->setObjectName(QStringLiteral("attachment-as-file"));
    v->addWidget(asFile_);

    bar_ = new QProgressBar(column);
    bar_->setObjectName(QStringLiteral("attachment-progress"));
    bar_->setRange(0, kProgressSteps);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    const PevraColors c = PevraColors::of(parentWidget());
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                            .arg(c.line().name(QColor::HexArgb), c.accent().name()));
    v->addWidget(bar_);
    progressText_ = plainLabel(QString(), column, QStringLiteral("muted"), 13);
    progressText_->setObjectName(QStringLiteral("attachment-progress-text"));
    v->addWidget(progressText_);
    errorText_ = plainLabel(QString(), column, QStringLiteral("error"));
    errorText_->setObjectName(QStringLiteral("attachment-error"));
    errorText_->setWordWrap(true);
    v->addWidget(errorText_);

    auto *scroll = new FittingScroll(column);
    panelLayout()->insertWidget(1, scroll, 1);
    scroll->show();

    cancel_ = addButton(QStringLiteral("cancel"), QStringLiteral("Отмена"), false, [this] {
        if (!busy_) dismiss();
    });
    send_ = addButton(QStringLiteral("send"), QStringLiteral("Отправить"), true, [this] { detach(send()); });

    connect(caption_, &QPlainTextEdit::textChanged, this, &AttachmentDialog::refresh);
    // The document size changes with wrapping as well as with typing, so the field also follows a
    // change of its width.
    connect(caption_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &AttachmentDialog::fitCaption);
    connect(asFile_, &QCheckBox::toggled, this, [this](bool on) {
        // A toggle made in code while sending is ignored, so the kind and the upload in use stay
        // matched.
        if (busy_) return;
        sendAsFile_ = on;
        upload_.reset(); // another kind needs another upload
        refresh();
    });
    fitCaption();
    refresh();
    fitLater(this);
    focusLater(caption_);
}

// Returns a label owned by the parent, holding the picture or an icon. The size is read from the
// file before decoding, so that a large picture can be decoded straight to a small one.
QWidget *AttachmentDialog::makePreview(QWidget *parent) {
    preview_ = new QLabel(parent);
    preview_->setObjectName(QStringLiteral("attachment-preview"));
    const qreal dpr = layerHost(parentWidget()) ? layerHost(parentWidget())->devicePixelRatioF() : 1.0;
    const QSize box(kMaxWidth - 2 * kCardPadding, kPreviewHeight);
    QImageReader reader(file_);
    reader.setAutoTransform(true);
    QSize full = reader.size();
    // The reader's size is before its turn; a picture turned a quarter is shown the other way.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) full.transpose();
    QImage image;
    QSize shown;
    if (full.isValid() && !full.isEmpty()) {
        // The proportions are kept and the picture fills the box in one direction; one smaller
        // than the box is enlarged.
        shown = full.scaled(box, Qt::KeepAspectRatio);
        const QSize decode = shown * dpr;
        // Decoding to a reduced size saves memory: 4000 by 3000 shown at 400 by 300 with a ratio
        // of 2 is decoded to 800 by 600. A smaller picture is decoded whole and stretched in
        // rounded().
        if (decode.width() < full.width()) {
            QSize scaled = decode;
            // The reader scales before it turns the picture, so the size goes back to the stored
            // orientation.
            if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
            reader.setScaledSize(scaled);
        }
        image = reader.read();
    }
    if (image.isNull()) {
        // Not decodable: a large file icon in its place.
        const QColor muted = PevraColors::of(parentWidget()).muted();
        preview_->setPixmap(QPixmap::fromImage(GIcon::image(QStringLiteral("file"), kFileIcon, muted, 1.4, dpr)));
        preview_->setProperty("decoded", false);
        return preview_;
    }
    preview_->setPixmap(rounded(image, shown, dpr));
    preview_->setFixedSize(shown);
    preview_->setProperty("decoded", true);
    return preview_;
}

void AttachmentDialog::fitCaption() {
    // 1 to 3 lines; the plain-text layout measures its height in lines.
    const int measured = int(std::ceil(caption_->document()->documentLayout()->documentSize().height()));
    // An empty caption still takes one line, and five lines take the height of three.
    const int lines = std::clamp(measured, 1, kCaptionLines);
    // Up to three lines it never scrolls; beyond them a thin bar says there is more.
    caption_->setVerticalScrollBarPolicy(measured > kCaptionLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    caption_->ensurePolished(); // the theme's padding and border are its margins once polished
    const QMargins frame = caption_->contentsMargins();
    // With a line spacing of 20, a document margin of 4 and 8 pixels of frame above and below, two
    // lines give 40 + 8 + 16 = 64.
    const int h = lines * caption_->fontMetrics().lineSpacing() + int(2 * caption_->document()->documentMargin()) +
                  frame.top() + frame.bottom();
    // An unchanged height is not set again, which spares the card a new layout while typing within
    // a line.
    if (caption_->height() != h) caption_->setFixedHeight(h);
}

void AttachmentDialog::refresh() {
    counter_->setText(QStringLiteral("%1/%2").arg(graphemeCount(caption_->toPlainText())).arg(kMaxCaption));
    asFile_->setEnabled(!busy_);
    // The caption is read only after the upload, so it must not change between the press and the
    // sending.
    caption_->setReadOnly(busy_);
    bar_->setVisible(busy_);
    bar_->setValue(int(std::lround(std::clamp(progress_, 0.0, 1.0) * kProgressSteps)));
    progressText_->setVisible(busy_);
    progressText_->setText(uploadProgressText(progress_));
    errorText_->setText(error_);
    errorText_->setVisible(!error_.isEmpty());
    cancel_->setEnabled(!busy_);
    send_->setEnabled(!busy_);
    // While busy neither Escape nor anything else closes it.
    setLocked(busy_);
    emit changed();
}

// The press is taken without calling the base handler, so a click beside the panel does not close
// the dialog and lose the caption, as it would in a plain ModalLayer.
void AttachmentDialog::mousePressEvent(QMouseEvent *event) { event->accept(); }

QCoro::Task<void> AttachmentDialog::send() {
    if (busy_ || closing()) co_return;
    // The coroutine can outlive the dialog, so after each await this pointer is tested before a
    // member is touched.
    const QPointer<AttachmentDialog> self(this);
    // Set before the first await, so a second press during the upload returns at the top.
    busy_ = true;
    error_.clear();
    refresh();
    const QString type = mimeFor(file_);
    // Taken once, so that the upload and the message name the same kind.
    const QString kind = attachmentKind(file_, sendAsFile_);
    const auto report = services_.report; // the dialog may be gone when the answer comes
    try {
        // An upload that succeeded before a failed sending is reused here, so a retry sends only
        // the message.
        if (!upload_) {
            progress_ = 0; // a new upload starts from nothing, not where a failed one stopped
            refresh();
            auto progress = [self](double fraction) {
                // Progress can still arrive after the dialog has gone or begun to close, and is
                // then dropped.
                if (!self || self->closing()) return;
                self->progress_ = fraction;
                self->refresh();
            };
            auto uploading = services_.upload(file_, kind, type, progress);
            QJsonObject uploaded = co_await std::move(uploading);
            if (!self) co_return;
            upload_ = uploaded;
            // Full progress switches the text to processing for the time the message is being
            // sent.
            progress_ = 1;
            refresh();
        }
        const QJsonObject special{{QStringLiteral("kind"), kind},
                                  {QStringLiteral("mediaId"), upload_->value(QLatin1String("id"))}};
        auto sending = services_.send(chat_.id(), caption_->toPlainText(), special);
        const bool sent = co_await std::move(sending);
        if (self) {
            busy_ = false;
            if (!closing()) finish();
        }
        // A false result closes the dialog all the same, since the message stays in the chat with
        // its own retry. The notice goes through the copied service because the dialog may no
        // longer exist.
        if (!sent && report) report(std::make_exception_ptr(ApiError(0, kLeftForRetry)));
        co_return;
    } catch (...) {
        if (!self) co_return;
        // An exception leaves the dialog open: the error is shown, and the lines below unlock the
        // controls for another try.
        error_ = failureText(std::current_exception());
    }
    busy_ = false;
    refresh();
}

} // namespace pevra
