/*
 * Shows a list of stories one at a time, moved on by a timer or by the video player. index_, play_
 * and progress_ are the shared state: the painting widgets read them, while gestures, buttons and
 * answers change them and mostly end in rebuild(). A story waits until pictureArrived() or the
 * player's ready signal leads to becomeReady(), which lets playback run, prefetches the next
 * picture and reports the view. Requests are detached coroutines that check a guarded pointer
 * before touching the viewer again. openStories() fetches the list and puts the viewer in a layer.
 */
#include "ui/stories/story_viewer.h"

#include "core/api/api_error.h"
#include "core/api/client_id.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/pevra_controller.h"
#include "core/model/formatters.h"
#include "core/model/person.h"
#include "core/model/readers.h"
#include "core/stories/story_payload.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/layers.h"
#include "ui/stickers/sticker_widgets.h"
#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_layer.h"
#include "ui/stories/story_media.h"
#include "ui/stories/story_video.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pevra {

namespace {

QString storyId(const QJsonObject &s) { return pevra::text(s.value(QStringLiteral("id"))); }

// The owner's story with that id as the server has it now, or nothing when it is gone.
QCoro::Task<std::optional<QJsonObject>> ownerStory(PevraApi *api, QString ownerId, QString id) {
    auto request = api->request(QStringLiteral("/api/stories?owner=") + queryValue(ownerId));
    const QJsonObject answer = co_await std::move(request);
    for (const QJsonObject &s : objects(answer.value(QStringLiteral("stories"))))
        if (storyId(s) == id) co_return s;
    // Reached when the server answered without that id. A failed request throws earlier, so
    // callers do not take a lost connection for a deleted story.
    co_return std::nullopt;
}
QJsonObject editorOf(const QJsonObject &s) { return object(s.value(QStringLiteral("editor"))); }
QString mediaIdOf(const QJsonObject &s) {
    return pevra::text(object(s.value(QStringLiteral("media"))).value(QStringLiteral("id")));
}

// Text with a soft black shadow: the text drawn faintly around itself first.
void shadowedText(QPainter &p, QPointF at, const EmojiParagraph &text, const QColor &color, int blur) {
    p.setPen(QColor(0, 0, 0, 60));
    // With blur 8, r is 2 and the offsets are -2, 0 and 2 on both axes: eight faint copies around
    // a skipped centre. r stays at least 1, because a step of 0 would never end the loops.
    const int r = std::max(1, blur / 3);
    for (int dx = -r; dx <= r; dx += r)
        for (int dy = -r; dy <= r; dy += r)
            if (dx || dy) text.paint(p, at + QPointF(dx, dy + 1), false);
    p.setPen(color);
    text.paint(p, at);
}

} // namespace

// The story area: the picture, the overlay and the caption, and the gestures on them.
class StoryCanvas : public QWidget {
public:
    // A press held for 350 ms pauses the story, and held_ tells the release to resume it instead
    // of stepping.
    explicit StoryCanvas(StoryViewer *viewer) : QWidget(viewer), viewer_(viewer) {
        hold_.setSingleShot(true);
        hold_.setInterval(350);
        connect(&hold_, &QTimer::timeout, this, [this] {
            held_ = true;
            viewer_->setPaused(true);
        });
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
        p.fillRect(rect(), Qt::black);
        const QJsonObject s = viewer_->current();
        if (s.isEmpty()) return;
        const QJsonObject editor = editorOf(s);
        const bool video = story::isVideo(s);
        // A video story paints its thumbnail here, under the player or in place of one. The size
        // is in device pixels: 480 x 800 at a ratio of 2 asks for 960 x 1600. Asking also starts
        // the load, so the first paint is what fetches the picture.
        const auto image = viewer_->media_->picture(mediaIdOf(s), video, size() * devicePixelRatioF());
        if (image) {
            // Cover fills the canvas and lets the picture run past its edges; other values fit it
            // whole. A square picture in 480 x 800 becomes 800 x 800 at x = -160 with cover, and
            // 480 x 480 at y = 160 without.
            const bool cover = pevra::text(editor.value(QStringLiteral("crop"))) == QLatin1String("cover");
            const QSizeF target = QSizeF(image->size()).scaled(
                size(), cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
            const QRectF r((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(),
                           target.height());
            p.drawImage(r, *image);
        } else if (viewer_->media_->failed(mediaIdOf(s), video)) {
            p.setPen(Qt::white);
            p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Не удалось загрузить историю"));
        }
    }

    void mousePressEvent(QMouseEvent *e) override {
        // The press just notes where and when it began; the hold timer or the release decides what
        // it meant.
        press_ = e->position();
        pressed_.start();
        held_ = false;
        hold_.start();
    }
    void mouseReleaseEvent(QMouseEvent *e) override {
        // Stopped first, so that a short press cannot turn into a hold after the release.
        hold_.stop();
        // The end of a hold is neither a tap nor a swipe, however far the pointer has moved.
        if (held_) {
            held_ = false;
            viewer_->setPaused(false);
            return;
        }
        const double dx = e->position().x() - press_.x();
        // From 24 pixels on, a drag is a swipe even if it is too slow to step. 30 pixels in 100 ms
        // is 300 per second and goes back one story; in 300 ms it is 100 and nothing happens. The
        // 1 ms minimum avoids a division by zero.
        if (std::abs(dx) >= 24) {
            const double seconds = std::max<qint64>(pressed_.elapsed(), 1) / 1000.0;
            viewer_->swipe(dx / seconds);
            return;
        }
        // On a canvas 480 wide, a tap left of x = 160 goes back and any other tap goes on.
        viewer_->stepBy(e->position().x() < width() / 3.0 ? -1 : 1);
    }

private:
    StoryViewer *viewer_;
    QTimer hold_;
    QElapsedTimer pressed_;
    QPointF press_;
    bool held_ = false;
};

// The overlay text and emoji and the caption: a layer of their own above the picture, so a
// video story's player (a child of the canvas) lies under them too.
class StoryTextLayer : public QWidget {
public:
    StoryTextLayer(StoryViewer *viewer, QWidget *canvas) : QWidget(canvas), viewer_(viewer) {
        setObjectName(QStringLiteral("story-text"));
        // The layer covers the whole canvas and would otherwise take the presses meant for its
        // gestures.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const QJsonObject s = viewer_->current();
        if (s.isEmpty()) return;
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
        const QJsonObject editor = editorOf(s);
        const QString text = pevra::text(editor.value(QStringLiteral("text")));
        const QString emoji = pevra::text(editor.value(QStringLiteral("emoji")));
        if (!text.isEmpty() || !emoji.isEmpty()) {
            // The emoji goes on a line of its own below the text; when one of them is empty, plain
            // joining leaves no blank line.
            const QString overlay = !text.isEmpty() && !emoji.isEmpty() ? text + u'\n' + emoji : text + emoji;
            QFont f = font();
            f.setPixelSize(28);
            f.setWeight(QFont::DemiBold);
            const QString color = pevra::text(editor.value(QStringLiteral("color")));
            const QColor c = color == QLatin1String("yellow") ? QColor::fromRgba(0xFFFFE775)
                             : color == QLatin1String("pink") ? QColor::fromRgba(0xFFFFA3D1)
                                                              : QColor(Qt::white);
            const double align = story::overlayAlign(pevra::text(editor.value(QStringLiteral("position"))));
            const EmojiParagraph paragraph(overlay, f, width() - 48, Qt::AlignHCenter);
            // Alignment scales the offset from the centred position. A paragraph 100 high in a
            // height of 800 is centred at 350; -0.6 puts it at 140 and 0.55 at 542.5.
            const double y = (height() - paragraph.height()) / 2 * (1 + align);
            shadowedText(p, QPointF(24, y), paragraph, c, 8);
        }
        const QString caption = pevra::text(s.value(QStringLiteral("caption")));
        if (!caption.isEmpty()) {
            QFont f = font();
            f.setPixelSize(16);
            const QFontMetrics m(f);
            // At most six lines, the last one ending with an ellipsis.
            QStringList lines;
            // This leaves 55 pixels on either side, matching the x the caption is painted at.
            const int w = width() - 110;
            QString rest = caption;
            while (!rest.isEmpty() && lines.size() < 6) {
                // Each pass takes the longest piece that fits, but at least one character, so the
                // loop moves on even when the width is tiny or negative.
                int n = rest.size();
                while (n > 1 && m.horizontalAdvance(rest.left(n)) > w) --n;
                // A cut inside the text goes back to just after the last space: "hello world" cut
                // at 8 has its space at 5, so n becomes 6. A single word wider than the line is
                // split where it stops fitting.
                if (n < rest.size()) {
                    const int space = rest.left(n).lastIndexOf(u' ');
                    if (space > 0) n = space + 1;
                }
                // A line break inside the piece ends the line early. It is consumed with the piece
                // and trimmed off, so a blank line in the caption stays blank.
                const int newline = rest.left(n).indexOf(u'\n');
                if (newline >= 0) n = newline + 1;
                lines.append(rest.left(n).trimmed());
                rest = rest.mid(n);
            }
            // Text is left over only when six lines are filled, so a last line exists here.
            if (!rest.isEmpty()) lines.last() = m.elidedText(lines.last() + QStringLiteral(" ") + rest, Qt::ElideRight, w);
            const EmojiParagraph paragraph(lines.join(u'\n'), f, w, Qt::AlignHCenter);
            shadowedText(p, QPointF(55, height() - 16 - paragraph.height()), paragraph, Qt::white, 6);
        }
    }

private:
    StoryViewer *viewer_;
};

namespace {
// One segment per story; only this row repaints on a tick.
class Segments : public QWidget {
public:
    explicit Segments(StoryViewer *viewer, QWidget *parent) : QWidget(parent), viewer_(viewer) { setFixedHeight(7); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int n = int(viewer_->stories().size());
        // Without stories the width below would be divided by zero.
        if (n == 0) return;
        const double gap = 4;
        // Gaps and the 2 pixel side margins come off first: five stories in 460 pixels get (460 -
        // 16 - 4) / 5 = 88 each.
        const double w = (width() - gap * (n - 1) - 4) / n;
        for (int i = 0; i < n; ++i) {
            const QRectF r(2 + i * (w + gap), 2, w, 3);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 77));
            p.drawRoundedRect(r, 1.5, 1.5);
            // At index 2 and progress 0.25, the first two segments are full and the third is
            // filled for 22 of its 88 pixels.
            const double fill = i < viewer_->index() ? 1.0 : i == viewer_->index() ? viewer_->progress() : 0.0;
            if (fill > 0) {
                p.setBrush(Qt::white);
                p.drawRoundedRect(QRectF(r.x(), r.y(), r.width() * fill, r.height()), 1.5, 1.5);
            }
        }
    }

private:
    StoryViewer *viewer_;
};

// Darkens the top of the picture and fades out downwards, so that the white header laid out inside
// it stays readable on a bright picture.
class HeaderShade : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(0, 0, 0, 222));
        g.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(rect(), g);
    }
};
} // namespace

// index_ is settled before the widgets are made, and rebuild() runs last because it fills them all
// from the current story.
StoryViewer::StoryViewer(PevraController *controller, QList<QJsonObject> stories, bool archive, QWidget *parent)
    : QWidget(parent), controller_(controller), archive_(archive), stories_(std::move(stories)) {
    setObjectName(QStringLiteral("story-viewer"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#story-viewer { background: black; }"));
    PevraApi *api = controller ? controller->api() : nullptr;
    media_ = new StoryMedia(api, this);
    const QPointer<PevraApi> a = api;
    // The avatar loader can ask after the api is gone; it then gets an empty address and no
    // headers.
    avatars_ = new AvatarImages([a](const QString &id) { return a ? QUrl(a->mediaUrl(id, true)) : QUrl(); },
                                [a] { return a ? a->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>(); }, this);
    index_ = story::startIndex(stories_, archive_);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(8);
    canvas_ = new StoryCanvas(this);
    canvas_->setObjectName(QStringLiteral("story-canvas"));
    column->addWidget(canvas_, 1);
    // Siblings stack in the order they are made, so the header and the arrows created after this
    // layer lie above it and stay clickable.
    textLayer_ = new StoryTextLayer(this, canvas_);

    auto *shade = new HeaderShade(canvas_);
    shade->setObjectName(QStringLiteral("story-header"));
    auto *headerColumn = new QVBoxLayout(shade);
    headerColumn->setContentsMargins(10, 8, 10, 18);
    headerColumn->setSpacing(10);
    segments_ = new Segments(this, shade);
    headerColumn->addWidget(segments_);
    headerRow_ = new QWidget(shade);
    headerLayout_ = new QHBoxLayout(headerRow_);
    headerLayout_->setContentsMargins(0, 0, 0, 0);
    headerLayout_->setSpacing(8);
    headerColumn->addWidget(headerRow_);

    // Made once and moved into the header row by rebuild(), unlike the other header widgets, which
    // are created anew.
    pause_ = new GButton(QStringLiteral("pause"), QStringLiteral("Пауза"), [this] { setPaused(!play_.paused); }, false, 36,
                         QColor(Qt::white));
    prev_ = new GButton(QStringLiteral("back"), QStringLiteral("Предыдущая история"), [this] { stepBy(-1); }, false, 36,
                        QColor(Qt::white), canvas_);
    // The next button is the same arrow turned by half a turn.
    next_ = new GButton(QStringLiteral("chevron-right"), QStringLiteral("Следующая история"), [this] { stepBy(1); },
                        false, 36, QColor(Qt::white), canvas_);
    for (GButton *b : {prev_, next_})
        b->setBackground(QColor(255, 255, 255, 46));

    errorLabel_ = plainLabel(QString(), 13, false, QColor(0xD9475A), this);
    errorLabel_->setWordWrap(true);
    errorLabel_->setContentsMargins(16, 0, 16, 0);
    column->addWidget(errorLabel_);

    reactions_ = new QWidget(this);
    auto *reactRow = new QHBoxLayout(reactions_);
    reactRow->setContentsMargins(12, 0, 12, 0);
    for (const QString &emoji : storyEmoji()) {
        auto *b = new QPushButton(reactions_);
        b->setProperty("emoji", emoji);
        b->setAccessibleName(emoji);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedSize(44, 40);
        // The emoji's own picture, so every one of the six shows in colour.
        auto *picture = new WebEmojiImage(emoji, nullptr, 24, false, b);
        // The picture lies on top of the button, so clicks have to pass through it. It is centred
        // at x = 10, y = 8 in the 44 x 40 button.
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        picture->setGeometry((44 - 24) / 2, (40 - 24) / 2, 24, 24);
        connect(b, &QPushButton::clicked, this, [this, emoji] { react(emoji); });
        reactRow->addWidget(b);
        reactionButtons_.append(b);
    }
    column->addWidget(reactions_);

    replyRow_ = new QWidget(this);
    auto *replyLayout = new QHBoxLayout(replyRow_);
    replyLayout->setContentsMargins(12, 0, 12, 0);
    reply_ = new QLineEdit(replyRow_);
    reply_->setObjectName(QStringLiteral("story-reply"));
    reply_->setPlaceholderText(QStringLiteral("Ответить на историю"));
    reply_->setMaxLength(3900);
    reply_->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: rgba(255,255,255,28); border: none;"
                                         " border-radius: 12px; padding: 10px 12px; }"));
    // The filter sees the field gain and lose focus, which stops and resumes playback around
    // typing.
    reply_->installEventFilter(this);
    connect(reply_, &QLineEdit::returnPressed, this, &StoryViewer::sendReply);
    send_ = new GButton(QStringLiteral("arrow-up"), QStringLiteral("Отправить ответ"), [this] { sendReply(); }, false, 42,
                        QColor(Qt::white));
    replyLayout->addWidget(reply_, 1);
    replyLayout->addWidget(send_);
    column->addWidget(replyRow_);

    views_ = new QPushButton(this);
    views_->setObjectName(QStringLiteral("story-views"));
    views_->setFlat(true);
    views_->setCursor(Qt::PointingHandCursor);
    views_->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; padding: 10px; }"));
    connect(views_, &QPushButton::clicked, this, [this] { runAction(QStringLiteral("activity")); });
    column->addWidget(views_);

    connect(media_, &StoryMedia::loaded, this, &StoryViewer::pictureArrived);
    // Any state other than active counts as background, so playback also stops when another
    // application takes the focus.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setForeground(state == Qt::ApplicationActive); });

    timer_ = new QTimer(this);
    timer_->setInterval(story::kTickMs);
    // Running before the first tick, so that restart() has a start time to measure from. The
    // measured time, not the nominal interval, drives the progress.
    lastTick_.start();
    connect(timer_, &QTimer::timeout, this, [this] { advance(lastTick_.restart()); });
    timer_->start();
    rebuild();
}

// An index outside the list gives an empty object, whose fields read as empty values; an empty
// list needs no special index.
QJsonObject StoryViewer::current() const {
    return index_ >= 0 && index_ < stories_.size() ? stories_[index_] : QJsonObject();
}

// Chooses between the author's view count and menu and the visitor's reactions and reply field.
// Without a controller or a known user, the story counts as someone else's.
bool StoryViewer::own() const {
    const QJsonObject s = current();
    return controller_ && controller_->me() &&
           Person(object(s.value(QStringLiteral("owner")))).id() == controller_->me()->id();
}

// rebuild() calls this with a null event, so the event must stay unused. The children of the
// canvas are not in a layout of its own and have to be placed by hand.
void StoryViewer::resizeEvent(QResizeEvent *) {
    auto *shade = canvas_->findChild<QWidget *>(QStringLiteral("story-header"));
    shade->setGeometry(0, 0, canvas_->width(), shade->sizeHint().height());
    // The arrows are centred in a strip that keeps 100 pixels free above and below. In a canvas
    // 800 high, a button 36 high lands at 100 + 282 = 382; under 200 the strip is 0 high, not
    // negative.
    const int buttonsTop = 100, buttonsHeight = std::max(0, canvas_->height() - 200);
    if (video_) video_->setGeometry(canvas_->rect());
    textLayer_->setGeometry(canvas_->rect());
    prev_->move(4 + (42 - prev_->width()) / 2, buttonsTop + (buttonsHeight - prev_->height()) / 2);
    next_->move(canvas_->width() - 4 - 42 + (42 - next_->width()) / 2,
                buttonsTop + (buttonsHeight - next_->height()) / 2);
}

// Brings the widgets in line with the current story, play_ and error_. Changes of state go through
// here, while a mere change of progress repaints the segments alone. After closing it does
// nothing.
void StoryViewer::rebuild() {
    if (closed_) return;
    const QJsonObject s = current();
    const Person owner(object(s.value(QStringLiteral("owner"))));
    // The header row is made again for each story.
    clearLayout(headerLayout_, pause_);
    auto *avatar = new Avatar(owner, avatars_, 36, false, headerRow_);
    headerLayout_->addWidget(avatar);
    auto *names = new QWidget(headerRow_);
    auto *namesColumn = new QVBoxLayout(names);
    namesColumn->setContentsMargins(0, 0, 0, 0);
    namesColumn->setSpacing(1);
    namesColumn->addWidget(plainLabel(owner.name(), 14, true, Qt::white, names));
    const qint64 at = number(s.value(QStringLiteral("created_at")));
    namesColumn->addWidget(plainLabel(dateLabel(at) + u' ' + clock(at), 11, false, QColor(255, 255, 255, 179), names));
    headerLayout_->addWidget(names, 1);
    // A widget is hidden when its parent changes, hence the show() once it is back in the row.
    pause_->setParent(headerRow_);
    pause_->setIconName(play_.paused ? QStringLiteral("play") : QStringLiteral("pause"));
    pause_->setToolTip(play_.paused ? QStringLiteral("Продолжить") : QStringLiteral("Пауза"));
    pause_->setAccessibleName(pause_->toolTip());
    headerLayout_->addWidget(pause_);
    pause_->show();
    headerLayout_->addWidget(new GButton(QStringLiteral("more"), QStringLiteral("Действия"), [this] { openMenu(); },
                                         false, 36, QColor(Qt::white), headerRow_));
    headerLayout_->addWidget(new GButton(QStringLiteral("close"), QStringLiteral("Закрыть историю"), [this] { close(); },
                                         false, 36, QColor(Qt::white), headerRow_));

    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
    const bool mine = own();
    // A missing field is not equal to false, so reactions are offered unless the story forbids
    // them. The reply row follows the same rule.
    reactions_->setVisible(!mine && !s.isEmpty() && s.value(QStringLiteral("allow_reactions")) != QJsonValue(false));
    const QString reaction = pevra::text(s.value(QStringLiteral("reaction")));
    for (QPushButton *b : reactionButtons_)
        b->setStyleSheet(b->property("emoji").toString() == reaction
                             ? QStringLiteral("QPushButton { background: rgba(255,255,255,61); border-radius: 12px; border: none; }")
                             : QStringLiteral("QPushButton { background: transparent; border: none; }"));
    replyRow_->setVisible(!mine && !s.isEmpty() && s.value(QStringLiteral("allow_replies")) != QJsonValue(false));
    send_->setEnabled(!sending_);
    views_->setVisible(mine);
    views_->setText(QStringLiteral("Просмотры: ") + QString::number(number(s.value(QStringLiteral("views")))) +
                    QStringLiteral(" · Реакции и ответы"));
    placeVideo();
    segments_->update();
    canvas_->update();
    textLayer_->update();
    // The header has new content, so its size hint is read again and the overlays are placed anew.
    resizeEvent(nullptr);
    emit changed();
}

// Keeps at most one player, tied to its story by videoStory_. Rebuilding the same story keeps the
// player and passes on the play state; a different story or a picture takes it down.
void StoryViewer::placeVideo() {
    const QJsonObject s = current();
    const QString id = storyId(s);
    const bool wanted = story::isVideo(s) && storyVideoFactory();
    if (video_ && (!wanted || videoStory_ != id)) {
        // A fresh player for every story.
        video_->hide();
        // Deletion is put off because stepBy() can run from this player's own ended signal, with
        // its code still on the stack.
        video_->deleteLater();
        video_ = nullptr;
        videoStory_.clear();
    }
    if (wanted && !video_) {
        video_ = storyVideoFactory()(controller_ ? controller_->api() : nullptr, mediaIdOf(s), canvas_);
        // Without a player the story falls back to its thumbnail and the image clock.
        if (!video_) return;
        videoStory_ = id;
        video_->setGeometry(canvas_->rect());
        // Created later than the text layer, the player would otherwise cover the overlay text and
        // the caption.
        video_->stackUnder(textLayer_);
        // Taps, holds and swipes belong to the canvas beneath.
        video_->setAttribute(Qt::WA_TransparentForMouseEvents);
        video_->show();
        // Signals of a replaced player are recognised by comparing this with video_, and are
        // ignored.
        const QPointer<StoryVideo> player = video_;
        connect(video_, &StoryVideo::ready, this, [this, id] {
            // Waits for the next turn of the event loop, since becomeReady() rebuilds the viewer
            // and the player may still be inside its own signal. The id is checked there in case
            // another story is shown by then.
            QTimer::singleShot(0, this, [this, id] { becomeReady(id); });
        });
        connect(video_, &StoryVideo::progress, this, [this, player](double fraction) {
            if (player != video_) return;
            progress_ = std::clamp(fraction, 0.0, 1.0);
            segments_->update();
        });
        connect(video_, &StoryVideo::ended, this, [this, player] {
            // A video that ends in the archive or while playback is stopped does not move the
            // viewer on.
            if (player == video_ && play_.playing() && !archive_) stepBy(1);
        });
    }
    // Pausing, typing, an open menu and the background all reach the player through this one call.
    if (video_) video_->setPlaying(play_.playing());
}

void StoryViewer::advance(qint64 elapsedMs) {
    // Pictures in the archive have no clock and stay until the viewer steps.
    if (closed_ || !play_.playing() || archive_) return;
    // Videos follow their player; without one a video story runs on the image clock.
    if (video_) return;
    // At the nominal rate a picture lasts about 140 ticks of 50 ms.
    progress_ = story::tick(progress_, elapsedMs);
    segments_->update();
    if (progress_ >= 1) stepBy(1);
}

// Also called directly when a picture is already at hand. A picture for another story, such as a
// prefetched one, causes a repaint and nothing more.
void StoryViewer::pictureArrived(const QString &mediaId) {
    canvas_->update();
    const QJsonObject s = current();
    if (mediaIdOf(s) != mediaId) return;
    const QString id = storyId(s);
    if (media_->failed(mediaId, story::isVideo(s))) {
        // A story its author deleted while it was open moves on instead of staying broken.
        detach(checkGone_(id, Person(object(s.value(QStringLiteral("owner")))).id()));
        return;
    }
    // Ready once the frame with the picture has been drawn.
    QTimer::singleShot(0, this, [this, id] { becomeReady(id); });
}

// Takes effect once per showing: a repeated call, or one for a story that has been left, returns
// at once.
void StoryViewer::becomeReady(const QString &id) {
    if (closed_ || storyId(current()) != id || play_.ready) return;
    // Without a player there must be a picture to show; until it has arrived the story stays
    // unready and its clock stands still.
    if (!video_ && !media_->picture(mediaIdOf(current()), story::isVideo(current()), canvas_->size() * devicePixelRatioF()))
        return;
    play_.ready = true;
    // Time from before this moment must not count towards the story.
    lastTick_.restart();
    rebuild();
    // Asked for after the current story is ready, so that the two loads do not compete.
    prefetchNext();
    if (own() || flag(current().value(QStringLiteral("seen")))) return;
    // Marked before the answer comes, so that stepping away and back does not report the view
    // twice; view_() takes the mark back on failure.
    stories_[index_].insert(QStringLiteral("seen"), true);
    detach(view_(id));
}

void StoryViewer::prefetchNext() {
    if (index_ + 1 >= stories_.size()) return;
    const QJsonObject n = stories_[index_ + 1];
    (void)media_->picture(mediaIdOf(n), story::isVideo(n), canvas_->size() * devicePixelRatioF());
}

QCoro::Task<void> StoryViewer::view_(QString id) {
    const QPointer<StoryViewer> self = this;
    const QPointer<PevraController> c = controller_;
    try {
        // A missing controller is handled like a failed request, so the mark is taken back too.
        if (!c) throw ApiError(0, QString());
        auto request = c->api()->request(QStringLiteral("/api/stories/") + pathSegment(id) + QStringLiteral("/view"),
                                         QJsonObject{}, QStringLiteral("POST"));
        co_await std::move(request);
    } catch (...) {
        // Silently unseen again, so it is reported the next time it shows.
        if (!self || self->closed_) co_return;
        // Found by id, because positions may have shifted during the request.
        for (QJsonObject &s : self->stories_)
            if (storyId(s) == id) s.insert(QStringLiteral("seen"), false);
        // Comes after the loop, since a 404 removes the story from the list being walked.
        self->dropIfGone(std::current_exception(), id);
    }
}

// Taps, swipes, arrows, the clock and the end of a video all come here. Going back from the first
// story keeps it and sets its progress to 0; going on from the last one closes the viewer. While
// an action is under way the step is ignored.
void StoryViewer::stepBy(int delta) {
    if (closed_ || play_.busy) return;
    const story::Step next = story::step(index_, delta, int(stories_.size()));
    if (next.close) {
        close();
        return;
    }
    if (next.moved) {
        // A draft and its client id belong to the story they were written for and do not carry
        // over to the next.
        reply_->clear();
        reply_->clearFocus();
        play_.replyFocused = false;
        replyId_.forget();
        index_ = next.index;
        // The new story has no running clock until its own picture or player is ready.
        play_.ready = false;
        play_.paused = false;
        error_.clear();
    }
    progress_ = 0;
    lastTick_.restart();
    rebuild();
    if (next.moved) {
        // A picture already at hand makes the story ready at once.
        const QJsonObject s = current();
        if (media_->picture(mediaIdOf(s), story::isVideo(s), canvas_->size() * devicePixelRatioF()))
            pictureArrived(mediaIdOf(s));
    }
}

void StoryViewer::swipe(double velocity) {
    if (const int delta = story::swipeStep(velocity)) stepBy(delta);
}

void StoryViewer::setPaused(bool paused) {
    if (play_.paused == paused) return;
    play_.paused = paused;
    rebuild();
}

void StoryViewer::setForeground(bool foreground) {
    play_.foreground = foreground;
    rebuild();
}

// Set while a menu, dialog or action is open: it stops playback and blocks stepBy() and
// runAction(). Every path that sets it has to clear it again, or the viewer would stay stuck on
// the story.
void StoryViewer::setBusy(bool busy) {
    play_.busy = busy;
    rebuild();
}

void StoryViewer::setError(const QString &error) {
    error_ = error;
    rebuild();
}

// closed_ is set before the signal, so that calls set off by it return early and a second close()
// emits nothing. Taking the widgets away is left to the listener.
void StoryViewer::close() {
    if (closed_) return;
    closed_ = true;
    timer_->stop();
    emit closeRequested();
}

bool StoryViewer::eventFilter(QObject *watched, QEvent *event) {
    if (watched == reply_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        play_.replyFocused = event->type() == QEvent::FocusIn;
        rebuild();
    }
    // The event is passed on, so the field still handles its own focus.
    return QWidget::eventFilter(watched, event);
}

void StoryViewer::react(const QString &emoji) {
    const QJsonObject s = current();
    if (s.isEmpty()) return;
    const QString value = story::reactionFor(pevra::text(s.value(QStringLiteral("reaction"))), emoji);
    // The number marks the newest tap. If the first tap is answered after a second was made,
    // react_() finds 1 against 2 and leaves the highlight alone.
    detach(react_(storyId(s), value, ++reactSeq_));
}

QCoro::Task<void> StoryViewer::react_(QString id, QString value, int seq) {
    const QPointer<StoryViewer> self = this;
    try {
        auto request = controller_->api()->request(
            QStringLiteral("/api/stories/") + pathSegment(id) + QStringLiteral("/react"),
            QJsonObject{{QStringLiteral("reaction"), value}, {QStringLiteral("clientId"), newClientId()}},
            QStringLiteral("POST"));
        co_await std::move(request);
        // Every tap is sent; only the newest one's answer decides the highlight.
        if (!self || self->closed_ || seq != self->reactSeq_) co_return;
        // The story is updated even if another one is on screen by now, so the reaction shows when
        // the viewer comes back to it.
        for (QJsonObject &s : self->stories_)
            if (storyId(s) == id) s.insert(QStringLiteral("reaction"), value);
        if (storyId(self->current()) == id) self->rebuild();
    } catch (...) {
        if (self && !self->closed_) {
            // A message about one story must not appear on another.
            if (storyId(self->current()) == id) self->setError(failureMessage(std::current_exception()));
            self->dropIfGone(std::current_exception(), id);
        }
    }
}

void StoryViewer::sendReply() {
    const QString text = reply_->text().trimmed();
    // One reply is sent at a time; Enter and the button both come through here.
    if (sending_ || text.isEmpty() || current().isEmpty()) return;
    // Retrying the same text after a failure sends the same id again; a changed text gets a new
    // one.
    const QString clientId = replyId_.idFor(text);
    sending_ = true;
    error_.clear();
    rebuild();
    detach(sendReply_(storyId(current()), text, clientId));
}

QCoro::Task<void> StoryViewer::sendReply_(QString id, QString text, QString clientId) {
    const QPointer<StoryViewer> self = this;
    const QPointer<PevraController> c = controller_;
    try {
        auto request = c->api()->request(QStringLiteral("/api/stories/") + pathSegment(id) + QStringLiteral("/reply"),
                                         QJsonObject{{QStringLiteral("body"), text}, {QStringLiteral("clientId"), clientId}},
                                         QStringLiteral("POST"));
        co_await std::move(request);
        // On another story the field may already hold a different draft, which must not be
        // cleared.
        if (self && !self->closed_ && storyId(self->current()) == id) {
            // Text changed while the request ran is kept.
            if (self->reply_->text().trimmed() == text) self->reply_->clear();
            // The reply has gone out, so the same words typed again are a new reply with a new id.
            self->replyId_.forget();
            self->reply_->clearFocus();
        }
        // The chats are refreshed even if the viewer has been closed in the meantime.
        if (c) {
            auto refresh = c->refreshChats();
            co_await std::move(refresh);
        }
    } catch (...) {
        if (self && !self->closed_ && storyId(self->current()) == id)
            self->error_ = failureMessage(std::current_exception());
        if (self) self->dropIfGone(std::current_exception(), id);
    }
    // Success and failure both end here, so the send button works again even after a move to
    // another story.
    if (self && !self->closed_) {
        self->sending_ = false;
        self->rebuild();
    }
}

void StoryViewer::openMenu() {
    if (closed_ || current().isEmpty()) return;
    setBusy(true);
    QList<BottomSheet::Row> rows;
    if (own())
        rows = {{QStringLiteral("activity"), QStringLiteral("eye"), QStringLiteral("Просмотры и реакции")},
                {QStringLiteral("edit"), QStringLiteral("pencil"), QStringLiteral("Редактировать")},
                {QStringLiteral("delete"), QStringLiteral("trash-2"), QStringLiteral("Удалить")}};
    else
        rows = {{QStringLiteral("hide"), QStringLiteral("eye"), QStringLiteral("Скрыть истории автора")}};
    const QPointer<StoryViewer> self = this;
    // Calls detachAction() directly, because runAction() would refuse while the menu keeps the
    // viewer busy.
    auto *sheet = new BottomSheet(this, rows, [self](const QString &key) {
        if (self) self->detachAction(key);
    });
    sheet->setObjectName(QStringLiteral("story-menu"));
    connect(sheet, &ModalLayer::dismissed, this, [self] {
        if (self && !self->closed_) self->setBusy(false);
    });
}

// For actions started outside the menu: it sets the busy state that openMenu() has otherwise set
// already.
void StoryViewer::runAction(const QString &key) {
    if (closed_ || play_.busy) return;
    setBusy(true);
    detachAction(key);
}

// The rebuild this causes also brings up an error stored in error_ just before.
void StoryViewer::endAction() {
    if (!closed_) setBusy(false);
}

// Expects the busy state to be set. The story and its id are taken now, since the list can change
// while a dialog is open; clearing the busy state is left to the callbacks and coroutines started
// here.
void StoryViewer::detachAction(const QString &key) {
    const QJsonObject s = current();
    const QString id = storyId(s);
    const QPointer<StoryViewer> self = this;
    const auto done = [self] {
        if (self) self->endAction();
    };
    if (key == QLatin1String("activity")) {
        showStoryActivity(this, controller_, id, done);
    } else if (key == QLatin1String("edit")) {
        // An edited story is fetched again, and reload_() ends the action once the answer is in.
        composeStory(this, controller_, s, [self, id] {
            if (self) self->reload(id);
        });
    } else if (key == QLatin1String("delete")) {
        auto *text = plainLabel(QStringLiteral("Она исчезнет у всех зрителей."), 14, false, PevraColors::of(this).text(), nullptr);
        auto *dialog = new LayerDialog(this, QStringLiteral("Удалить историю?"), text,
                                       {{QStringLiteral("cancel"), QStringLiteral("Отмена")},
                                        {QStringLiteral("delete"), QStringLiteral("Удалить"), true}},
                                       [self, id](const QString &answer) {
                                           // The dialog's answer can arrive after the viewer is
                                           // destroyed.
                                           if (!self) return;
                                           if (answer == QLatin1String("delete")) detach(self->remove_(id));
                                           else self->endAction();
                                       });
        dialog->setObjectName(QStringLiteral("story-delete"));
    } else if (key == QLatin1String("hide")) {
        const Person owner(object(s.value(QStringLiteral("owner"))));
        auto *dialog = new LayerDialog(this, QStringLiteral("Скрыть истории ") + owner.name() + u'?', nullptr,
                                       {{QStringLiteral("cancel"), QStringLiteral("Отмена")},
                                        {QStringLiteral("hide"), QStringLiteral("Скрыть"), true}},
                                       [self, id = owner.id()](const QString &answer) {
                                           if (!self) return;
                                           if (answer == QLatin1String("hide")) detach(self->hide_(id));
                                           else self->endAction();
                                       });
        dialog->setObjectName(QStringLiteral("story-hide"));
    } else {
        // An unknown key must still release the busy state.
        endAction();
    }
}

QCoro::Task<void> StoryViewer::remove_(QString id) {
    const QPointer<StoryViewer> self = this;
    try {
        auto request = controller_->api()->request(QStringLiteral("/api/stories/") + pathSegment(id), std::nullopt,
                                                   QStringLiteral("DELETE"));
        co_await std::move(request);
        if (!self || self->closed_) co_return;
        // Cleared by hand, because endAction() would first rebuild with the deleted story still in
        // the list.
        self->play_.busy = false;
        self->dropStory(id, false);
        co_return;
    } catch (...) {
        if (self && !self->closed_) self->error_ = failureMessage(std::current_exception());
    }
    if (self) self->endAction();
}

QCoro::Task<void> StoryViewer::hide_(QString ownerId) {
    const QPointer<StoryViewer> self = this;
    try {
        auto request = controller_->api()->request(
            QStringLiteral("/api/stories/hidden"),
            QJsonObject{{QStringLiteral("user"), ownerId}, {QStringLiteral("hidden"), true}}, QStringLiteral("POST"));
        co_await std::move(request);
        // Closing the viewer ends its layer, and the destruction of that layer refreshes the
        // stories.
        if (self) self->close();
        co_return;
    } catch (...) {
        if (self && !self->closed_) self->error_ = failureMessage(std::current_exception());
    }
    if (self) self->endAction();
}

void StoryViewer::dropStory(const QString &id, bool moveOn) {
    if (closed_) return;
    qsizetype at = -1;
    for (qsizetype i = 0; i < stories_.size(); ++i)
        if (storyId(stories_[i]) == id) at = i;
    if (at < 0) return;
    // Compared before the removal shifts the positions.
    const bool wasCurrent = at == index_;
    stories_.removeAt(at);
    // Gone from under the viewer, the last story ends the viewer like stepping past it; the own
    // deletion of the last story shows the one before it.
    if (stories_.isEmpty() || (moveOn && wasCurrent && at == stories_.size())) {
        close();
        return;
    }
    // Removing story 1 while 2 is shown moves index_ to 1, which is the same story. If the shown
    // story 1 of three goes, index_ stays 1 and points to the next; if the shown last one goes, it
    // is cut from 2 to 1.
    if (at < index_) --index_;
    index_ = std::min<int>(index_, int(stories_.size()) - 1);
    // Another story has taken the place and starts from the beginning; removing one that was not
    // shown leaves playback as it is.
    if (wasCurrent) {
        error_.clear();
        play_.ready = false;
        progress_ = 0;
        lastTick_.restart();
    }
    rebuild();
    const QJsonObject s = current();
    if (wasCurrent && media_->picture(mediaIdOf(s), story::isVideo(s), canvas_->size() * devicePixelRatioF()))
        pictureArrived(mediaIdOf(s));
}

// Rethrows the error to learn its type. A 404 means the story is gone; other statuses and errors
// leave the list alone.
void StoryViewer::dropIfGone(std::exception_ptr error, const QString &id) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError &e) {
        if (e.status() == 404) dropStory(id, true);
    } catch (...) {
    }
}

QCoro::Task<void> StoryViewer::checkGone_(QString id, QString ownerId) {
    const QPointer<StoryViewer> self = this;
    try {
        auto lookup = ownerStory(controller_->api(), ownerId, id);
        const std::optional<QJsonObject> found = co_await std::move(lookup);
        // A story still on the server had some other trouble with its picture and is kept.
        if (!self || self->closed_ || found) co_return;
        self->dropStory(id, true);
    } catch (...) {
        // The failure text stays on the picture.
    }
}

void StoryViewer::reload(const QString &id) {
    if (closed_) return;
    const Person owner(object(current().value(QStringLiteral("owner"))));
    detach(reload_(id, owner.id()));
}

QCoro::Task<void> StoryViewer::reload_(QString id, QString ownerId) {
    const QPointer<StoryViewer> self = this;
    try {
        auto lookup = ownerStory(controller_->api(), ownerId, id);
        const std::optional<QJsonObject> found = co_await std::move(lookup);
        if (!self || self->closed_) co_return;
        // A story that is no longer shown, or no longer found, keeps the copy it has.
        if (found && storyId(self->current()) == id) self->stories_[self->index_] = *found;
    } catch (...) {
        if (self && !self->closed_) self->error_ = failureMessage(std::current_exception());
    }
    if (self) self->endAction();
}

// ---- the video seam ----

namespace {
// Made on first use, so setting the factory early does not depend on the order in which statics
// are initialised. It is empty until set, which placeVideo() tests for.
StoryVideoFactory &videoFactory() {
    static StoryVideoFactory factory;
    return factory;
}
} // namespace

void setStoryVideoFactory(StoryVideoFactory factory) { videoFactory() = std::move(factory); }
const StoryVideoFactory &storyVideoFactory() { return videoFactory(); }

// ---- opening ----

namespace {
// The arguments are held by value and by guarded pointer, because the coroutine goes on after its
// caller has returned.
QCoro::Task<void> openStories_(QPointer<QWidget> anchor, QPointer<PevraController> controller,
                               std::optional<QString> owner, bool archive) {
    // An owner and the archive together give "?owner=...&archive=1"; with neither, the path has no
    // question mark.
    QStringList query;
    if (owner) query << QStringLiteral("owner=") + queryValue(*owner);
    if (archive) query << QStringLiteral("archive=1");
    auto request = controller->api()->request(QStringLiteral("/api/stories") +
                                              (query.isEmpty() ? QString() : u'?' + query.join(u'&')));
    const QJsonObject answer = co_await std::move(request);
    if (!anchor || !controller) co_return;
    QList<QJsonObject> stories = objects(answer.value(QStringLiteral("stories")));
    if (stories.isEmpty()) {
        // Users without a story of their own are taken to the composer; other empty lists get a
        // notice.
        if (owner && controller->me() && *owner == controller->me()->id() && !archive)
            composeStory(anchor, controller);
        else
            showStoryNotice(anchor, archive ? QStringLiteral("Архив историй пуст") : QStringLiteral("Нет доступных историй"));
        co_return;
    }
    // Shown oldest first, with equal times left in the server's order. The archive keeps the order
    // it came in.
    if (!archive)
        std::stable_sort(stories.begin(), stories.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return number(a.value(QStringLiteral("created_at"))) < number(b.value(QStringLiteral("created_at")));
        });
    auto *layer = new StoryLayer(anchor, 480);
    auto *viewer = new StoryViewer(controller, stories, archive, layer->panel());
    layer->panelLayout()->addWidget(viewer);
    const QPointer<ModalLayer> l = layer;
    QObject::connect(viewer, &StoryViewer::closeRequested, layer, [l] {
        if (l) l->finish();
    });
    // Tied to the layer's destruction, so the refresh happens whichever way the viewer was closed.
    // With the controller as context, the connection ends when the controller does.
    QObject::connect(layer, &QObject::destroyed, controller, [controller] {
        if (controller) detach(controller->refreshStories(), [controller](std::exception_ptr e) {
            if (controller) controller->report(e);
        });
    });
}
} // namespace

// A failed fetch leaves no viewer to show the error in, so it goes to the controller.
void openStories(QWidget *anchor, PevraController *controller, std::optional<QString> owner, bool archive) {
    if (!controller) return;
    const QPointer<PevraController> c = controller;
    detach(openStories_(anchor, controller, std::move(owner), archive), [c](std::exception_ptr e) {
        if (c) c->report(e);
    });
}

} // namespace pevra
