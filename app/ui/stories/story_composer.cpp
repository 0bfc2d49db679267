/*
 * Lets the user compose a new story or edit an existing one, with a live preview, and sends it to
 * the server. The form's widgets hold the text and the choices, while fields hold the file,
 * audience, progress and error; rebuild carries those fields into the widgets. A picked file goes
 * through choose, for a video also through measureVideo, and then keep, which prepares the preview
 * and the publisher that publish_ later uses. While publishing, busy_ disables the form and
 * busyChanged locks the surrounding layer. Long steps are coroutines that check guarded pointers
 * once they resume.
 */
#include "ui/stories/story_composer.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stories/story_payload.h"
#include "core/stories/story_publisher.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/media/pevra_video.h"
#include "ui/media/qt_video_backend.h"
#include "ui/stickers/sticker_widgets.h"
#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_layer.h"
#include "ui/stories/story_media.h"
#include "ui/stories/story_rules.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace pevra {

namespace {

// Goes by the last suffix in any case, without opening the file: "trip.final.MP4" gives video/mp4.
// The answer also decides in choose whether a file is measured as a video or decoded as a picture.
QString storyMime(const QString &path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("png")) return QStringLiteral("image/png");
    if (ext == QLatin1String("webp")) return QStringLiteral("image/webp");
    if (ext == QLatin1String("gif")) return QStringLiteral("image/gif");
    if (ext == QLatin1String("mp4")) return QStringLiteral("video/mp4");
    if (ext == QLatin1String("webm")) return QStringLiteral("video/webm");
    return QStringLiteral("application/octet-stream");
}

// The composer's layer: a tap outside does not close it, and nothing closes it while busy.
class ComposerLayer : public ModalLayer {
public:
    ComposerLayer(QWidget *anchor) : ModalLayer(anchor, Placement::centre, 640) {
        setObjectName(QStringLiteral("story-composer-layer"));
    }

protected:
    void mousePressEvent(QMouseEvent *) override {}
};

// The composer's drop-downs: the wheel scrolls the form unless the box has the focus (a scroll
// over the form must not change what gets published), and an item may carry its own font (the
// emoji, in the colour emoji font) also in the closed box.
class ComposerCombo : public QComboBox {
public:
    // A combo box normally accepts focus from the wheel as well, which would make the focus check
    // in wheelEvent succeed on the first scroll. Strong focus leaves clicking and tabbing.
    explicit ComposerCombo(QWidget *parent) : QComboBox(parent) { setFocusPolicy(Qt::StrongFocus); }

protected:
    void wheelEvent(QWheelEvent *e) override {
        if (!hasFocus()) {
            // An ignored event travels on to the parent, which lets the scroll area around the
            // form move.
            e->ignore();
            return;
        }
        QComboBox::wheelEvent(e);
    }
    void paintEvent(QPaintEvent *) override {
        QStylePainter p(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        p.drawComplexControl(QStyle::CC_ComboBox, option);
        // The drop-down list applies an item's font role by itself but the closed box does not, so
        // the current item's font is set by hand. Items without one keep the box's font.
        const QVariant itemFont = currentData(Qt::FontRole);
        if (itemFont.isValid()) p.setFont(itemFont.value<QFont>());
        p.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

QComboBox *comboOf(const QList<QPair<QString, QString>> &items, const QString &current, QWidget *parent) {
    auto *box = new ComposerCombo(parent);
    for (const auto &[label, value] : items)
        box->addItem(label, value);
    // findData gives -1 for a value that is not in the list, and the first entry is taken instead:
    // an unknown colour becomes the first one, white. The first entry must therefore be a sensible
    // default.
    box->setCurrentIndex(std::max(0, box->findData(current)));
    return box;
}

} // namespace

namespace {
// The centred 9:16 part of the preview. At a height of 260 it is 146.25 wide, and in a widget 400
// wide it starts at 126.875. Picture, video and overlay text are all placed by this rectangle, so
// they stay aligned.
QRectF previewArea(const QWidget *preview) {
    const double w = preview->height() * 0.5625;
    return QRectF((preview->width() - w) / 2, 0, w, preview->height());
}
} // namespace

// The overlay text and emoji, above the preview's picture or video.
class ComposerOverlay : public QWidget {
public:
    ComposerOverlay(StoryComposer *composer, QWidget *preview) : QWidget(preview), c_(composer) {
        setObjectName(QStringLiteral("story-preview-overlay"));
        // The overlay covers the whole preview, so mouse events have to pass through it to what
        // lies below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const QString text = c_->overlay_->text();
        const QString glyph = c_->combo(c_->emojiBox_);
        if (text.isEmpty() && glyph.isEmpty()) return;
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF area = previewArea(this);
        const QString overlay = text + u'\n' + glyph;
        QFont f = font();
        f.setPixelSize(18);
        f.setWeight(QFont::DemiBold);
        const QString color = c_->combo(c_->colorBox_);
        // A value other than yellow or pink falls back to white.
        const QColor ink = color == QLatin1String("yellow") ? QColor(0xFF, 0xEB, 0x3B)
                           : color == QLatin1String("pink") ? QColor(0xFF, 0x4F, 0xA3)
                                                            : QColor(Qt::white);
        const double align = story::overlayAlign(c_->combo(c_->positionBox_));
        const QRectF box = area.adjusted(10, 0, -10, 0);
        const EmojiParagraph paragraph(overlay, f, box.width(), Qt::AlignHCenter);
        // An align of -1, 0 or 1 puts the text at the top, middle or bottom. With an area 260 high
        // and text 40 high, the half gap is 110, so the offsets are 0, 110 and 220.
        const QPointF at(box.left(), area.top() + (area.height() - paragraph.height()) / 2 * (1 + align));
        p.setPen(QColor(0, 0, 0, 90));
        // Four shifted translucent dark copies go down first and form an outline, which keeps the
        // text readable on a bright picture.
        for (const QPointF d : {QPointF(-1, 1), QPointF(1, 1), QPointF(0, 2), QPointF(0, -1)})
            paragraph.paint(p, at + d, false);
        p.setPen(ink);
        paragraph.paint(p, at);
    }

private:
    StoryComposer *c_;
};

// The 9:16 preview: the chosen video or picture, or the story's own, with the overlay over it.
class ComposerPreview : public QWidget {
public:
    explicit ComposerPreview(StoryComposer *composer) : QWidget(composer), c_(composer) {
        setObjectName(QStringLiteral("story-preview"));
        setFixedHeight(260);
        // Not in a layout, so resizeEvent gives the overlay its size.
        overlay_ = new ComposerOverlay(composer, this);
    }
    // The preview player's video lies in the 9:16 area, under the overlay.
    void holdVideo(QWidget *video) {
        // The order matters: stackUnder works among children of the same parent, so the parent is
        // set first. Changing the parent also hides a widget, hence the show() at the end.
        video->setParent(this);
        video->stackUnder(overlay_);
        placeVideo(video);
        video->show();
    }

protected:
    void resizeEvent(QResizeEvent *) override {
        overlay_->setGeometry(rect());
        if (c_->previewVideo_) placeVideo(c_->previewVideo_);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
        const QRectF area = previewArea(this);
        QPainterPath clip;
        clip.addRoundedRect(area, 14, 14);
        p.fillPath(clip, Qt::black);
        // The video is a child widget lying over this area and paints itself, so the black ground
        // is enough here.
        if (c_->previewVideo_) return;
        p.setClipPath(clip);
        const bool cover = c_->combo(c_->cropBox_) == QLatin1String("cover");
        std::optional<QImage> image;
        bool failed = false;
        // A freshly picked picture comes before the media of the story being edited. Without
        // either, image stays empty and the icon is drawn.
        if (!c_->fileImage_.isNull()) {
            image = c_->fileImage_;
        } else if (c_->existing_) {
            const QJsonObject media = object(c_->existing_->value(QStringLiteral("media")));
            const QString id = pevra::text(media.value(QStringLiteral("id")));
            const bool video = story::isVideo(*c_->existing_);
            // Asked for in device pixels to stay sharp: at a ratio of 2 the area of 146.25 by 260
            // becomes 293 by 520. While there is no picture yet the icon stands in, and the
            // media's loaded signal triggers another paint.
            image = c_->media_->picture(id, video, (area.size() * devicePixelRatioF()).toSize());
            failed = c_->media_->failed(id, video);
        }
        if (image) {
            // The fill mode applies to a newly picked picture; an existing story's media is fitted
            // whole whatever the box says. A 400 by 300 picture becomes about 146 by 110 when
            // fitted and about 347 by 260 when filling, where the clip path cuts off the sides.
            const QSizeF s = QSizeF(image->size()).scaled(area.size(), cover && c_->existing_ == std::nullopt
                                                                         ? Qt::KeepAspectRatioByExpanding
                                                                         : Qt::KeepAspectRatio);
            p.drawImage(QRectF(area.center().x() - s.width() / 2, area.center().y() - s.height() / 2, s.width(),
                               s.height()),
                        *image);
        } else {
            GIcon::paint(p, QRectF(area.center().x() - 20, area.center().y() - 20, 40, 40), QStringLiteral("image"),
                         failed ? QColor(255, 255, 255, 200) : QColor(Qt::white));
        }
    }

private:
    void placeVideo(QWidget *video) {
        const QRect area = previewArea(this).toRect();
        video->setGeometry(area);
        QPainterPath round;
        round.addRoundedRect(QRectF(0, 0, area.width(), area.height()), 14, 14);
        // The painter's clip does not reach a child widget, so the video gets its own mask with
        // the same corner radius of 14. The mask is in the video's coordinates and therefore
        // starts at 0, 0.
        video->setMask(QRegion(round.toFillPolygon().toPolygon()));
    }

    StoryComposer *c_;
    ComposerOverlay *overlay_;
};

// Builds the form once; whether a story was passed in decides its shape. When editing there is no
// file button and no display time, so code that uses those widgets has to allow for their absence.
// Signals are connected after the starting values are set, so filling the form does not set off
// the handlers.
StoryComposer::StoryComposer(PevraController *controller, std::optional<QJsonObject> existing, QWidget *parent)
    : QWidget(parent), controller_(controller), existing_(std::move(existing)) {
    setObjectName(QStringLiteral("story-composer"));
    media_ = new StoryMedia(controller ? controller->api() : nullptr, this);
    const QJsonObject s = existing_.value_or(QJsonObject());
    const QJsonObject editor = object(s.value(QStringLiteral("editor")));
    audience_ = pevra::text(s.value(QStringLiteral("audience")), QStringLiteral("contacts"));
    // Repeated ids are dropped, as the button below the audience shows the size of this list as
    // the number of people.
    for (const QJsonValue &v : s.value(QStringLiteral("selected")).toArray())
        if (!selected_.contains(pevra::text(v))) selected_.append(pevra::text(v));
    const PevraColors colors = PevraColors::of(parent ? parent : this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 4, 12, 4);
    column->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(existing_ ? QStringLiteral("Редактировать историю") : QStringLiteral("Новая история"),
                                 21, true, colors.text(), this),
                      1);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"), [this] {
        if (!busy_) emit closeRequested();
    });
    // Assigned at the end of the constructor. As rebuild uses this pointer without a check, it
    // must not run before that.
    closeButton_ = nullptr;
    header->addWidget(close);
    column->addLayout(header);

    auto *scroll = scroll_ = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    auto *fields = new QVBoxLayout(body);
    fields->setContentsMargins(0, 0, 4, 0);
    fields->setSpacing(10);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    preview_ = new ComposerPreview(this);
    fields->addWidget(preview_);
    // Pictures arrive later than the first paint, so the preview is painted again when one has
    // loaded.
    connect(media_, &StoryMedia::loaded, preview_, qOverload<>(&QWidget::update));
    previewButton_ = new QPushButton(QStringLiteral("Предпросмотр видео"), body);
    previewButton_->setObjectName(QStringLiteral("story-preview-play"));
    previewButton_->setFlat(true);
    connect(previewButton_, &QPushButton::clicked, this, &StoryComposer::togglePreview);
    fields->addWidget(previewButton_, 0, Qt::AlignHCenter);
    if (!existing_) {
        pickButton_ = new QPushButton(QStringLiteral("Выбрать фото или видео"), body);
        pickButton_->setIcon(QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("image"), 18, colors.accent()))));
        pickButton_->setObjectName(QStringLiteral("story-pick"));
        connect(pickButton_, &QPushButton::clicked, this, &StoryComposer::pick);
        fields->addWidget(pickButton_);
        // Whatever is put into inputs_ gets disabled by rebuild while publishing; a new field of
        // the form belongs in it too.
        inputs_ << pickButton_;
    }
    fields->addWidget(plainLabel(QStringLiteral("Подпись"), 12, false, colors.muted(), body));
    caption_ = new QPlainTextEdit(pevra::text(s.value(QStringLiteral("caption"))), body);
    caption_->setFixedHeight(72);
    new EmojiFontHighlighter(caption_->document());
    fields->addWidget(caption_);
    captionCount_ = plainLabel(QString(), 11, false, colors.muted(), body);
    captionCount_->setAlignment(Qt::AlignRight);
    fields->addWidget(captionCount_);
    connect(caption_, &QPlainTextEdit::textChanged, this, [this] {
        // At most 2048 characters, like the field's counter says.
        const QString t = caption_->toPlainText();
        // Setting the shortened text fires this handler again, and the inner call finds the length
        // in order, so it ends there. The cursor is moved because setPlainText puts it at the
        // start. Lengths are in UTF-16 units, so many emoji count as two.
        if (t.size() > 2048) {
            caption_->setPlainText(t.left(2048));
            caption_->moveCursor(QTextCursor::End);
        }
        captionCount_->setText(QStringLiteral("%1/2048").arg(caption_->toPlainText().size()));
    });
    // The text was set before the handler was connected, so the first count is written here.
    captionCount_->setText(QStringLiteral("%1/2048").arg(caption_->toPlainText().size()));

    fields->addWidget(plainLabel(QStringLiteral("Текст поверх истории"), 12, false, colors.muted(), body));
    overlay_ = new QLineEdit(pevra::text(editor.value(QStringLiteral("text"))), body);
    // Also cuts a longer text that came with the stored story, as the limit is applied to what the
    // field already holds.
    overlay_->setMaxLength(120);
    auto *overlayCount = plainLabel(QString(), 11, false, colors.muted(), body);
    overlayCount->setAlignment(Qt::AlignRight);
    const auto countOverlay = [this, overlayCount] {
        overlayCount->setText(QStringLiteral("%1/120").arg(overlay_->text().size()));
        // The overlay reads the line edit directly when it paints, so a repaint is enough to show
        // the typing live.
        preview_->update();
    };
    connect(overlay_, &QLineEdit::textChanged, this, countOverlay);
    countOverlay();
    fields->addWidget(overlay_);
    fields->addWidget(overlayCount);

    auto *row = new QHBoxLayout;
    colorBox_ = comboOf({{QStringLiteral("Белый текст"), "white"}, {QStringLiteral("Жёлтый текст"), "yellow"},
                         {QStringLiteral("Розовый текст"), "pink"}},
                        pevra::text(editor.value(QStringLiteral("color")), QStringLiteral("white")), body);
    positionBox_ = comboOf({{QStringLiteral("Сверху"), "top"}, {QStringLiteral("По центру"), "center"},
                            {QStringLiteral("Снизу"), "bottom"}},
                           pevra::text(editor.value(QStringLiteral("position")), QStringLiteral("center")), body);
    cropBox_ = comboOf({{QStringLiteral("Вместить"), "contain"}, {QStringLiteral("Заполнить"), "cover"}},
                       pevra::text(editor.value(QStringLiteral("crop")), QStringLiteral("contain")), body);
    // The first entry carries an empty value, which the overlay takes as no emoji.
    QList<QPair<QString, QString>> emoji{{QStringLiteral("Без эмодзи"), QString()}};
    for (const QString &e : storyEmoji())
        emoji.append({e, e});
    emojiBox_ = comboOf(emoji, pevra::text(editor.value(QStringLiteral("emoji"))), body);
    // Starts at 1 because entry 0 is an ordinary label. The emoji font stored here is what
    // ComposerCombo reads for its closed box.
    for (int i = 1; i < emojiBox_->count(); ++i) {
        QFont f = emojiBox_->font();
        f.setFamilies(kEmojiFallbackFamilies);
        emojiBox_->setItemData(i, f, Qt::FontRole);
    }
    for (QComboBox *box : {colorBox_, positionBox_, cropBox_, emojiBox_}) {
        row->addWidget(box);
        connect(box, &QComboBox::currentIndexChanged, preview_, qOverload<>(&QWidget::update));
        inputs_ << box;
    }
    fields->addLayout(row);

    fields->addWidget(plainLabel(QStringLiteral("Кто увидит"), 12, false, colors.muted(), body));
    audienceBox_ = comboOf({{QStringLiteral("Мои контакты"), "contacts"}, {QStringLiteral("Все"), "everyone"},
                            {QStringLiteral("Выбранные люди"), "selected"}},
                           audience_, body);
    // Connected after the box has its starting entry; a signal before this point would call
    // rebuild on a form that is not finished.
    connect(audienceBox_, &QComboBox::currentIndexChanged, this, [this] {
        audience_ = combo(audienceBox_);
        rebuild();
    });
    fields->addWidget(audienceBox_);
    chosen_ = new QPushButton(body);
    chosen_->setFlat(true);
    chosen_->setObjectName(QStringLiteral("story-chosen"));
    connect(chosen_, &QPushButton::clicked, this, &StoryComposer::chooseAudience);
    fields->addWidget(chosen_, 0, Qt::AlignLeft);
    if (!existing_) {
        fields->addWidget(plainLabel(QStringLiteral("Время показа"), 12, false, colors.muted(), body));
        hoursBox_ = comboOf({{QStringLiteral("6 ч."), "6"}, {QStringLiteral("12 ч."), "12"},
                             {QStringLiteral("24 ч."), "24"}, {QStringLiteral("48 ч."), "48"}},
                            QStringLiteral("24"), body);
        // Runs when the choice changes, not for the preselected 24, so hours_ has to start at the
        // same value.
        connect(hoursBox_, &QComboBox::currentIndexChanged, this, [this] { hours_ = combo(hoursBox_).toInt(); });
        fields->addWidget(hoursBox_);
        inputs_ << hoursBox_;
    }
    replies_ = new QCheckBox(QStringLiteral("Разрешить ответы"), body);
    // Just an explicit JSON false turns the option off, so a new story, which has no such field,
    // allows replies. The reactions box follows the same rule.
    replies_->setChecked(s.value(QStringLiteral("allow_replies")) != QJsonValue(false));
    reactions_ = new QCheckBox(QStringLiteral("Разрешить реакции"), body);
    reactions_->setChecked(s.value(QStringLiteral("allow_reactions")) != QJsonValue(false));
    fields->addWidget(replies_);
    fields->addWidget(reactions_);
    errorLabel_ = plainLabel(QString(), 13, false, QColor(0xD9475A), body);
    errorLabel_->setWordWrap(true);
    fields->addWidget(errorLabel_);
    fields->addStretch(1);
    inputs_ << caption_ << overlay_ << audienceBox_ << chosen_ << replies_ << reactions_;

    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(4);
    column->addWidget(bar_);
    main_ = new QPushButton(this);
    main_->setObjectName(QStringLiteral("story-publish"));
    main_->setDefault(true);
    main_->setMinimumHeight(42);
    connect(main_, &QPushButton::clicked, this, &StoryComposer::publish);
    column->addWidget(main_);
    closeButton_ = close;
    rebuild();
}

StoryComposer::~StoryComposer() {
    // Guarded pointers to the composer are still valid while this body runs, so measureVideo
    // checks this flag as well.
    closed_ = true;
    // Child widgets are normally deleted by the base class, after the composer's own members are
    // gone. The player goes earlier because its callback and the preview use those members.
    delete previewVideo_.data();
}

QSize StoryComposer::sizeHint() const { return {640, 860}; }

QString StoryComposer::combo(const QComboBox *box) const { return box->currentData().toString(); }

// Carries the fields into the widgets and starts no work of its own, so it can be called after any
// change of state. It relies on the constructor having created the widgets.
void StoryComposer::rebuild() {
    previewButton_->setVisible(previewVideo_ != nullptr);
    previewButton_->setIcon(QIcon(QPixmap::fromImage(
        GIcon::image(previewPlaying_ ? QStringLiteral("pause") : QStringLiteral("play"), 18,
                     PevraColors::of(this).accent()))));
    if (pickButton_)
        pickButton_->setText(file_.isEmpty() ? QStringLiteral("Выбрать фото или видео") : QStringLiteral("Заменить файл"));
    chosen_->setVisible(audience_ == QLatin1String("selected"));
    chosen_->setText(QStringLiteral("Выбрано: ") + QString::number(selected_.size()) + QStringLiteral(" · Изменить"));
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
    for (QWidget *w : std::as_const(inputs_))
        w->setEnabled(!busy_);
    closeButton_->setEnabled(!busy_);
    bar_->setVisible(busy_);
    // Strictly between 0 and 1 the bar shows a share: 0.42 becomes 420 of 1000. At 0, as when an
    // edit is being saved, and at 1, when the upload is done but the refresh still runs, it just
    // moves.
    if (progress_ > 0 && progress_ < 1) {
        bar_->setRange(0, 1000);
        bar_->setValue(int(progress_ * 1000));
    } else {
        bar_->setRange(0, 0);
    }
    main_->setEnabled(!busy_);
    main_->setText(busy_ ? QStringLiteral("Сохраняем…")
                         : existing_ ? QStringLiteral("Сохранить") : QStringLiteral("Опубликовать"));
    preview_->update();
}

void StoryComposer::setError(const QString &error) {
    error_ = error;
    // The label must have its text and be visible before the form can scroll to it.
    rebuild();
    revealError();
}

void StoryComposer::revealError() {
    if (error_.isEmpty()) return;
    // The line below the form was hidden until now: the form grows a turn later, then it can
    // be scrolled to.
    const QPointer<StoryComposer> self = this;
    QTimer::singleShot(0, this, [self] {
        if (self && !self->error_.isEmpty()) self->scroll_->ensureWidgetVisible(self->errorLabel_);
    });
}

void StoryComposer::togglePreview() {
    if (!previewVideo_) return;
    // The flag is the wish and the player follows it; the rebuild then swaps the button's icon
    // between play and pause.
    previewPlaying_ = !previewPlaying_;
    previewVideo_->setPlaying(previewPlaying_);
    rebuild();
}

void StoryComposer::keepPreview(const QString &path, bool video) {
    // The previous player goes first, for a picture too: paintEvent draws no picture while a video
    // is set. Deleting a null pointer does nothing, so the first choice needs no check.
    delete previewVideo_.data();
    previewPlaying_ = false;
    if (!video) return;
    // The chosen file plays where it lies: the player has nothing to download.
    PevraVideo::Download local = [](QString, QString) -> QCoro::Task<void> { co_return; };
    // A factory set in videoBackends takes the place of Qt's own; measureVideo chooses in the same
    // way, so a video is measured and played by the same kind of player.
    const VideoBackendFactory players = videoBackends ? videoBackends : QtVideoBackend::factory();
    // The path handed in by the player is ignored and the chosen file is opened instead.
    VideoBackendFactory opener = [players, path](const QString &) { return players(path); };
    PevraVideo::Options options;
    options.playing = false;
    options.controls = false;
    const QPointer<StoryComposer> self = this;
    // Playback stops by itself at the end, so the flag is reset and the button returns to the play
    // icon. The callback may come when the composer is already gone.
    options.onEnded = [self] {
        if (!self) return;
        self->previewPlaying_ = false;
        self->rebuild();
    };
    previewVideo_ = new PevraVideo(std::move(local), path, std::move(options), std::move(opener), preview_);
    static_cast<ComposerPreview *>(preview_)->holdVideo(previewVideo_);
}

void StoryComposer::pick() {
    if (busy_) return;
    const QPointer<StoryComposer> self = this;
    // Shared by both ways of picking; an empty path means nothing was chosen and keeps the earlier
    // file.
    auto answer = [self](QString path) {
        if (self && !path.isEmpty()) self->choose(path);
    };
    // When set, this function replaces the file dialog and reports through the same callback.
    if (picker) {
        picker(answer);
        return;
    }
    auto *dialog = new QFileDialog(window(), QString(), QDir::homePath(),
                                   QStringLiteral("Фото и видео (*.jpg *.jpeg *.png *.webp *.gif *.mp4 *.webm)"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, answer);
    // Opens without blocking: the function returns at once and the answer arrives by signal. The
    // dialog deletes itself when closed, and the connection ends with the composer.
    dialog->open();
}

void StoryComposer::choose(const QString &path) {
    const QFileInfo info(path);
    // Folders, missing files and empty files are refused, while a file of exactly kMaxBytes
    // passes. On refusal the earlier file, preview and publisher remain.
    if (!info.isFile() || info.size() < 1 || info.size() > StoryPublisher::kMaxBytes) {
        setError(QStringLiteral("Выберите файл до 25 МБ"));
        return;
    }
    const QString mime = storyMime(path);
    if (mime.startsWith(QLatin1String("video/"))) {
        detach(measureVideo(path, mime));
        return;
    }
    // Decoded at the preview's size.
    QImageReader reader(path);
    // Applies the orientation stored in the photo, so one taken sideways appears upright.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // The preview's 9:16 area in whole pixels, times the screen's ratio. At a ratio of 1 a photo
    // of 4000 by 3000 is decoded at 346 by 260; expanding past the area leaves enough pixels for
    // the fill mode. Pictures that already fit are not scaled.
    const QSize shown = QSize(147, 260) * devicePixelRatioF();
    if (full.isValid() && (full.width() > shown.width() || full.height() > shown.height()))
        reader.setScaledSize(full.scaled(shown, Qt::KeepAspectRatioByExpanding));
    ++chooseGeneration_; // a video still being measured no longer counts
    keep(path, mime, reader.read());
}

// Opens the video in a temporary player to learn its length and keeps the file if it is short
// enough. The choice takes effect at the end, so the earlier file stays in use meanwhile. The
// strings are taken by value because they must outlive the wait.
QCoro::Task<void> StoryComposer::measureVideo(QString path, QString mime) {
    const QPointer<StoryComposer> self = this;
    // Numbers the choice: if file A gets 1 and file B gets 2 while A is still opening, A later
    // finds 2 in the field and gives up.
    const int generation = ++chooseGeneration_;
    // A counter rather than a flag, since several measurements can overlap.
    ++choosing_;
    std::unique_ptr<VideoBackend> player;
    QString failure;
    try {
        player = videoBackends ? videoBackends(path) : QtVideoBackend::factory()(path);
        // Caught just below, so a missing player is reported like a file that cannot be opened.
        if (!player) throw std::runtime_error("no video player");
        auto opening = player->initialise(std::chrono::seconds(25));
        co_await std::move(opening);
        // Exactly 60 s passes.
        if (player->value().durationMs > 60000) failure = QStringLiteral("Видео должно быть не длиннее 60 секунд");
    } catch (...) {
        failure = failureMessage(std::current_exception());
    }
    // The measuring player is released before keep opens the same file in the preview's player,
    // and also when the composer is gone.
    player.reset();
    if (!self || self->closed_) co_return;
    // Counted down before the check for a later choice, so that a superseded measurement is
    // counted off as well.
    --self->choosing_;
    if (generation != self->chooseGeneration_) co_return; // a later choice wins
    if (!failure.isEmpty()) {
        self->setError(failure); // the earlier choice stays
        co_return;
    }
    // The null picture replaces the one from an earlier choice; the video's own widget fills the
    // preview.
    self->keep(path, mime, QImage());
}

// The one place where a choice takes effect: file, preview and publisher change together, and the
// message of an earlier failed choice is cleared.
void StoryComposer::keep(const QString &path, const QString &mime, const QImage &image) {
    file_ = path;
    fileImage_ = image;
    keepPreview(path, mime.startsWith(QLatin1String("video/")));
    // A publisher is made for one path, type and user, so a new file needs a new one. With the
    // composer as its parent, the last one is deleted along with it.
    delete publisher_;
    publisher_ = new StoryPublisher(controller_ ? controller_->api() : nullptr,
                                    controller_ && controller_->me() ? controller_->me()->id() : QString(), path, mime,
                                    this);
    error_.clear();
    rebuild();
}

void StoryComposer::publish() {
    // Checked before the coroutine starts, as its first lines use the controller and the signed-in
    // user without a check.
    if (busy_ || !controller_ || !controller_->me()) return;
    detach(publish_());
}

// Sends the form and closes the composer when that and the refresh have worked. Up to the first
// wait it runs like a normal function and may use members directly; after a wait it goes through
// self and controller, which may have become null. A failure leaves the form filled in for another
// attempt.
QCoro::Task<void> StoryComposer::publish_() {
    const QPointer<StoryComposer> self = this;
    const QPointer<PevraController> controller = controller_;
    const QString meId = controller->me()->id();
    try {
        // Taken from the form in one go before anything is sent, so the request does not depend on
        // the widgets afterwards. Editing has no display time box, and a fixed 24 is passed
        // instead.
        const StoryPayload payload =
            storyPayload(caption_->toPlainText(), audience_, selected_, existing_ ? 24 : hours_, replies_->isChecked(),
                         reactions_->isChecked(),
                         QJsonObject{{QStringLiteral("text"), overlay_->text()},
                                     {QStringLiteral("color"), combo(colorBox_)},
                                     {QStringLiteral("position"), combo(positionBox_)},
                                     {QStringLiteral("crop"), combo(cropBox_)},
                                     {QStringLiteral("emoji"), combo(emojiBox_)}});
        // Thrown inside the try, so a missing file takes the same way to the error label as a
        // failed request.
        if (!existing_ && !publisher_) throw ApiError(400, QStringLiteral("Выберите фото или видео"));
        busy_ = true;
        error_.clear();
        progress_ = 0;
        emit busyChanged(true);
        rebuild();
        // Editing changes the story's details by its id and sends no file, since the media of an
        // existing story cannot be replaced here. The id is escaped as it becomes part of the
        // path.
        if (existing_) {
            auto patch = controller->api()->requestText(
                QStringLiteral("/api/stories/") + pathSegment(pevra::text(existing_->value(QStringLiteral("id")))),
                payload.json(), QStringLiteral("PATCH"));
            co_await std::move(patch);
        } else {
            auto upload = publisher_->publish(payload, [self](double fraction) {
                // Progress may be reported after the composer is gone. The rebuild turns the
                // fraction into the bar's position.
                if (!self) return;
                self->progress_ = fraction;
                self->rebuild();
            });
            co_await std::move(upload);
        }
        // Someone else may have signed in during the upload, so the user is compared with the id
        // remembered at the start before the stories are refreshed. The test also covers a
        // controller that has gone.
        if (!controller || !controller->me() || controller->me()->id() != meId)
            throw ApiError(401, QStringLiteral("Сеанс изменился"));
        auto refresh = controller->refreshStories();
        co_await std::move(refresh);
        if (self) {
            // The layer is unlocked before closing is requested, because it does not close while
            // busy.
            self->busy_ = false;
            emit self->busyChanged(false);
            emit self->closeRequested();
        }
        co_return;
    } catch (...) {
        if (self) self->error_ = failureMessage(std::current_exception());
    }
    // Reached after a failure, since success returns above. Unlocks the layer, enables the form
    // again and scrolls to the message.
    if (self) {
        self->busy_ = false;
        emit self->busyChanged(false);
        self->rebuild();
        self->revealError();
    }
}

void StoryComposer::chooseAudience() {
    if (busy_ || !controller_) return;
    detach(chooseAudience_());
}

// Loads the contacts first and then opens a dialog with a tick for each. If loading fails, the
// message appears in the form and no dialog opens.
QCoro::Task<void> StoryComposer::chooseAudience_() {
    const QPointer<StoryComposer> self = this;
    QList<Person> contacts;
    try {
        auto request = controller_->contacts();
        contacts = co_await std::move(request);
    } catch (...) {
        if (self) self->setError(failureMessage(std::current_exception()));
        co_return;
    }
    if (!self) co_return;
    // Ticks change this copy, and selected_ is replaced when the choice is confirmed. It is shared
    // because the list and the dialog's callback use it after this coroutine has ended. Chosen ids
    // that are not among the contacts stay in it, as just the ticks shown can change it.
    auto working = std::make_shared<QStringList>(selected_);
    auto *list = new QListWidget;
    list->setObjectName(QStringLiteral("story-audience-list"));
    list->setFixedSize(360, 360);
    for (const Person &p : contacts) {
        auto *item = new QListWidgetItem(p.name(), list);
        item->setData(Qt::UserRole, p.id());
        // Without the selectable flag a row can be ticked but not highlighted.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(working->contains(p.id()) ? Qt::Checked : Qt::Unchecked);
    }
    // Connected after the list is filled, so setting the first ticks does not run it.
    QObject::connect(list, &QListWidget::itemChanged, list, [working](QListWidgetItem *item) {
        const QString id = item->data(Qt::UserRole).toString();
        if (item->checkState() == Qt::Checked) {
            // The signal reports other changes of an item as well, so an id already present is not
            // added twice.
            if (!working->contains(id)) working->append(id);
        } else {
            working->removeAll(id);
        }
    });
    auto *dialog = new LayerDialog(this, QStringLiteral("Кто увидит историю"), list,
                                   {{QStringLiteral("no"), QStringLiteral("Отмена")},
                                    {QStringLiteral("yes"), QStringLiteral("Выбрать"), true}},
                                   [self, working](const QString &answer) {
                                       // Other answers leave the audience as it was; the composer
                                       // may also have been closed while the dialog was open.
                                       if (!self || answer != QLatin1String("yes")) return;
                                       self->selected_ = *working;
                                       self->rebuild();
                                   },
                                   420);
    dialog->setObjectName(QStringLiteral("story-audience"));
}

// Puts the composer into its layer and joins the two by signals: busyChanged locks or unlocks the
// layer, and closeRequested, from the close button or after publishing, finishes it. The composer
// itself knows nothing of the layer. The callback hangs on the layer's destruction, so it runs
// after publishing and after cancelling alike.
void composeStory(QWidget *anchor, PevraController *controller, std::optional<QJsonObject> existing,
                  std::function<void()> onClosed) {
    auto *layer = new ComposerLayer(anchor);
    auto *composer = new StoryComposer(controller, std::move(existing), layer->panel());
    composer->setMaximumHeight(900);
    layer->panelLayout()->addWidget(composer);
    const QPointer<ModalLayer> l = layer;
    QObject::connect(composer, &StoryComposer::busyChanged, layer, [l](bool busy) {
        if (l) l->setLocked(busy);
    });
    QObject::connect(composer, &StoryComposer::closeRequested, layer, [l] {
        if (l) l->finish();
    });
    if (onClosed) QObject::connect(layer, &QObject::destroyed, [onClosed] { onClosed(); });
}

} // namespace pevra
