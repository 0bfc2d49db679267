/*
 * Downloads a video to a temporary file, plays it through a back-end made by a factory and draws
 * the frames itself beneath a bar of controls. Loading is a coroutine that goes from download to
 * player to opening; a generation counter tells it after each wait whether a newer load has
 * overtaken it. Changes in the player go through one handler, which reports progress and the end
 * to the owner, and then a refresh that sets the child widgets from the loading flag, the error
 * and the player's value.
 */
#include "ui/media/pevra_video.h"

#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QPushButton>
#include <QEvent>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace pevra {

namespace {
// How far short of the duration a stopped position may be and still count as the end: with 10000
// ms, 9920 counts and 9919 does not.
constexpr qint64 kEndSlackMs = 80;
constexpr int kSliderSteps = 1000;
constexpr int kBarMargin = 12;
constexpr int kBarHeight = 52;
constexpr qreal kBarRadius = 18;
constexpr qreal kBarBlur = 16;
constexpr int kTimeFontSize = 11;
constexpr int kControlSize = 36;
constexpr double kDefaultAspect = 16.0 / 9.0;
const QString kUnsupported =
    QStringLiteral("Не удалось воспроизвести видео. Формат может не поддерживаться устройством.");
const QString kPlaybackFailed = QStringLiteral("Не удалось воспроизвести это видео.");
const QString kUnavailable = QStringLiteral("Видео недоступно");

// The seek bar's style: the left button sets the position where it presses.
class SeekBarStyle : public QProxyStyle {
public:
    // Over a copy of the application's style, which the proxy owns.
    SeekBarStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Runs a callback whenever the watched widget changes size.
class ResizeWatcher : public QObject {
public:
    ResizeWatcher(std::function<void()> onResize, QObject *parent) : QObject(parent), onResize_(std::move(onResize)) {}
    // Returning false passes the event on, so the watched widget's own resizeEvent still runs.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Resize) onResize_();
        return false;
    }

private:
    std::function<void()> onResize_;
};
} // namespace

// Returns true once per arrival at the end. The flag stays set while playback rests there and is
// cleared by playing, by a position before the slack or by an unknown duration, so a replay is
// reported again.
bool VideoEndDetector::update(qint64 positionMs, qint64 durationMs, bool playing) {
    if (durationMs < 1 || positionMs < durationMs - kEndSlackMs || playing) {
        ended_ = false;
        return false;
    }
    if (ended_) return false;
    ended_ = true;
    return true;
}

std::optional<double> videoProgress(qint64 positionMs, qint64 durationMs) {
    // Without a duration there is no fraction to give, and the division below would be by zero.
    // The clamp covers a position past the stated duration: 10050 of 10000 gives 1.0.
    if (durationMs <= 0) return std::nullopt;
    return std::clamp(double(positionMs) / double(durationMs), 0.0, 1.0);
}

PevraVideo::PevraVideo(Download download, QString source, Options options, VideoBackendFactory backends,
                       QWidget *parent)
    : QWidget(parent), download_(std::move(download)), source_(std::move(source)), options_(std::move(options)),
      backends_(std::move(backends)) {
    // paintEvent fills the whole rectangle with black, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    spinner_ = new Spinner(36, this);
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    QPalette white = message_->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    message_->setPalette(white);
    retry_ = new QPushButton(QStringLiteral("Повторить"), this);
    retry_->setFlat(true);
    connect(retry_, &QPushButton::clicked, this, &PevraVideo::reload);

    bar_ = new Glass(kBarRadius, kBarBlur, std::nullopt, this);
    auto *row = new QHBoxLayout(bar_);
    row->setContentsMargins(10, 4, 14, 4);
    row->setSpacing(8);
    playButton_ = new GButton(QStringLiteral("play"), QStringLiteral("Воспроизвести"),
                              [this] {
                                  if (!player_) return;
                                  if (player_->value().playing) player_->pause();
                                  else player_->play();
                              },
                              false, kControlSize, QColor(Qt::white));
    position_ = new QLabel(bar_);
    duration_ = new QLabel(bar_);
    for (QLabel *label : {position_, duration_}) {
        label->setTextFormat(Qt::PlainText);
        QFont f = label->font();
        f.setPixelSize(kTimeFontSize);
        label->setFont(f);
        label->setPalette(white);
    }
    slider_ = new QSlider(Qt::Horizontal, bar_);
    slider_->setRange(0, kSliderSteps);
    // A click on the bar jumps to where it lands (the style's default steps by a page) and the
    // handle follows the pointer from there.
    auto *seekStyle = new SeekBarStyle;
    // QWidget::setStyle takes no ownership, so the slider becomes the parent and deletes the style
    // with itself.
    seekStyle->setParent(slider_);
    slider_->setStyle(seekStyle);
    const auto seekTo = [this](int value) {
        if (!player_) return;
        const qint64 duration = player_->value().durationMs;
        if (duration < 1) return;
        // Slider steps become milliseconds: step 250 of 1000 in a video of 60000 ms seeks to
        // 15000.
        player_->seek(std::chrono::milliseconds(std::llround(double(duration) * value / kSliderSteps)));
    };
    // sliderMoved comes only while the handle is held. valueChanged would also fire when refresh()
    // moves the handle, turning position updates into seeks.
    connect(slider_, &QSlider::sliderMoved, this, seekTo);
    // The jump of a press comes before the drag starts, so it is no move of the handle.
    connect(slider_, &QSlider::sliderPressed, this, [this, seekTo] { seekTo(slider_->sliderPosition()); });
    volumeButton_ = new GButton(QStringLiteral("volume-up"), QStringLiteral("Звук"),
                                [this] {
                                    // Any level above 0 becomes 0, and 0 becomes 1; a level in
                                    // between is not remembered.
                                    if (player_) player_->setVolume(player_->value().volume > 0 ? 0 : 1);
                                },
                                false, kControlSize, QColor(Qt::white));
    row->addWidget(playButton_);
    row->addWidget(position_);
    row->addWidget(slider_, 1);
    row->addWidget(duration_);
    row->addWidget(volumeButton_);

    // Leaving the foreground pauses; coming back leaves the video paused.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && player_) player_->pause();
    });
    // Has to come last: load() runs at once up to its first wait and calls refresh(), which
    // touches the children built above.
    reload();
}

PevraVideo::~PevraVideo() {
    // A QPointer to this view still holds while this body runs, so the raised number is what marks
    // a waiting load as overtaken. The player is disconnected before it is destroyed so that its
    // last signals cannot reach a view being torn down.
    ++generation_;
    if (player_) player_->disconnect(this);
    player_.reset();
    removeMediaFile(file_);
}

QWidget *PevraVideo::controlBar() const { return bar_; }

void PevraVideo::setPlaying(bool playing) {
    // The wish is kept even without a player, so a load still under way acts on it when it
    // finishes.
    options_.playing = playing;
    if (!player_) return;
    if (playing) player_->play();
    else player_->pause();
}

void PevraVideo::reload() { detach(load()); }

// An older load still waiting is not cancelled; it wakes, sees that its number is out of date and
// releases only what it made itself. After a co_await, self must be tested before any member is
// read, since the view may be gone.
QCoro::Task<void> PevraVideo::load() {
    const int generation = ++generation_;
    QPointer<PevraVideo> self(this);
    loading_ = true;
    error_.clear();
    refresh();
    if (player_) player_->disconnect(this);
    player_.reset();
    // file_ is emptied as its file is removed, so the path is not taken for a live one if the new
    // download fails.
    removeMediaFile(std::exchange(file_, QString()));
    ownerGeneration_ = 0;

    // Declared outside the try so that the handlers can remove the file when the view has gone.
    QString path;
    std::unique_ptr<VideoBackend> created;
    try {
        path = newMediaTempPath(QStringLiteral("pevra-video-"), QStringLiteral(".media"));
        // A coroutine closure reads its captures from the closure itself, which must outlive
        // the download; this view (and its download_) may go meanwhile.
        const Download download = download_;
        auto fetch = download(source_, path);
        co_await std::move(fetch);
        // Nothing is stored in the view yet, so this load alone knows the path and must remove the
        // file itself.
        if (!self || generation != self->generation_) {
            removeMediaFile(path);
            co_return;
        }
        // Stored before the player is made: if the factory throws, the next load or the destructor
        // still removes the file.
        file_ = path;
        player_ = backends_(path);
        // What this load stored is known by its generation, never by address (a freed player's
        // address may come back for the next one).
        ownerGeneration_ = generation;
        VideoBackend *backend = player_.get();
        auto opening = backend->initialise(initLimit_);
        co_await std::move(opening);
        // Overtaken: release this load's player and file unless a newer load already did.
        if (!self || generation != self->generation_) {
            if (self && self->ownerGeneration_ == generation) {
                if (self->player_) self->player_->disconnect(self);
                self->player_.reset();
                removeMediaFile(std::exchange(self->file_, QString()));
            } else if (!self) {
                removeMediaFile(path);
            }
            co_return;
        }
        // Connected only after opening, so changes signalled while the player opens do not reach
        // the view; the refresh below reads the resulting state.
        connect(backend, &VideoBackend::changed, this, &PevraVideo::onPlayerChanged);
        connect(backend, &VideoBackend::frameChanged, this, qOverload<>(&QWidget::update));
        loading_ = false;
        refresh();
        if (options_.onReady) options_.onReady();
        // onReady is the owner's code and may delete this view or start another load, so self and
        // the player are tested again.
        if (self && self->options_.playing && self->player_) self->player_->play();
    } catch (const ApiError &e) {
        if (!self) {
            removeMediaFile(path);
        } else if (generation == self->generation_) {
            // Only the current load gets here. An overtaken one drops its failure, or an old error
            // would cover a newer video.
            self->loading_ = false;
            self->error_ = e.message();
            self->refresh();
        }
    } catch (...) {
        if (!self) {
            removeMediaFile(path);
        } else if (generation == self->generation_) {
            self->loading_ = false;
            // Whatever is thrown that is not an ApiError is shown as an unsupported format.
            self->error_ = kUnsupported;
            self->refresh();
        }
    }
}

void PevraVideo::onPlayerChanged() {
    if (!player_) return;
    const VideoValue v = player_->value();
    // An error ends the handling here: neither progress nor the end is reported for this change.
    if (!v.error.isEmpty()) {
        error_ = kPlaybackFailed;
        refresh();
        return;
    }
    // Both callbacks may delete this view, so self is tested after each. Progress goes first, so
    // the owner has the last fraction before it hears of the end.
    QPointer<PevraVideo> self(this);
    if (const auto progress = videoProgress(v.positionMs, v.durationMs); progress && options_.onProgress)
        options_.onProgress(*progress);
    if (!self) return;
    // update() stands first in the condition so that the detector keeps its state even without an
    // onEnded.
    if (end_.update(v.positionMs, v.durationMs, v.playing) && options_.onEnded) options_.onEnded();
    if (!self) return;
    refresh();
}

void PevraVideo::refresh() {
    // Loading hides any error; once it is over, an error or a missing player counts as failure,
    // and the latter shows the "unavailable" text. The spinner also returns while a working player
    // buffers.
    const bool failed = !loading_ && (!error_.isEmpty() || !player_);
    spinner_->setVisible(loading_ || (!failed && player_ && player_->value().buffering));
    message_->setVisible(failed);
    retry_->setVisible(failed);
    message_->setText(error_.isEmpty() ? kUnavailable : error_);
    bar_->setVisible(!loading_ && !failed && options_.controls);
    if (player_ && !failed) {
        const VideoValue v = player_->value();
        playButton_->setIconName(v.playing ? QStringLiteral("pause") : QStringLiteral("play"));
        playButton_->setToolTip(v.playing ? QStringLiteral("Пауза") : QStringLiteral("Воспроизвести"));
        volumeButton_->setIconName(v.volume > 0 ? QStringLiteral("volume-up") : QStringLiteral("volume-off"));
        position_->setText(audioTime(std::chrono::milliseconds(v.positionMs)));
        duration_->setText(audioTime(std::chrono::milliseconds(std::max<qint64>(0, v.durationMs))));
        // While the user holds the handle, playback must not pull it away from the pointer.
        if (!slider_->isSliderDown())
            slider_->setValue(v.durationMs < 1 ? 0 : int(std::lround(videoProgress(v.positionMs, v.durationMs).value_or(0) * kSliderSteps)));
    }
    // The message's height depends on its text, so a new text needs a new placement even at the
    // same widget size.
    placeChildren();
    update();
}

void PevraVideo::placeChildren() {
    const QSize s = spinner_->sizeHint();
    spinner_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
    const int textWidth = std::max(0, width() - 48);
    const int textHeight = message_->heightForWidth(textWidth);
    const QSize r = retry_->sizeHint();
    // Message and button are centred as one block with a gap of 8: at a height of 398, with text
    // of 40 and a button of 30, the text starts at 160 and the button at 208.
    const int top = (height() - textHeight - 8 - r.height()) / 2;
    message_->setGeometry(24, top, textWidth, textHeight);
    retry_->setGeometry((width() - r.width()) / 2, top + textHeight + 8, r.width(), r.height());
    bar_->setGeometry(kBarMargin, height() - kBarMargin - kBarHeight, std::max(0, width() - 2 * kBarMargin), kBarHeight);
}

void PevraVideo::resizeEvent(QResizeEvent *) { placeChildren(); }

void PevraVideo::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!player_ || loading_ || !error_.isEmpty()) return;
    const QImage frame = player_->frame();
    if (frame.isNull()) return;
    double aspect = player_->value().aspectRatio;
    // Written as a negation so that NaN falls back to 16:9 along with zero and negative ratios.
    if (!(aspect > 0)) aspect = kDefaultAspect;
    // The full width is tried first, then the full height: 800 by 400 at 16:9 would need a height
    // of 450, so the frame becomes about 711 by 400 with black at both sides.
    QSizeF size(width(), width() / aspect);
    if (size.height() > height()) size = QSizeF(height() * aspect, height());
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, frame);
}

QWidget *showPevraVideo(QWidget *anchor, PevraVideo::Download download, const QString &mediaId,
                        VideoBackendFactory backends) {
    constexpr int kMaxWidth = 1000;
    constexpr int kMaxHeight = 720;
    constexpr int kCloseInset = 8;
    constexpr int kCloseSize = 42;
    auto *layer = new ModalLayer(anchor, ModalLayer::Placement::centre, kMaxWidth);
    QWidget *host = layer->parentWidget();
    // Leaves 48 pixels of the host free, within 200 and 720: a host 600 high gives 552, one 230
    // high gives 200.
    const int height = std::min(kMaxHeight, host ? host->height() - 48 : kMaxHeight);
    auto *video = new PevraVideo(std::move(download), mediaId, {}, std::move(backends), layer->panel());
    video->setMinimumHeight(std::max(200, height));
    layer->panelLayout()->setContentsMargins(0, 0, 0, 0);
    layer->panelLayout()->addWidget(video);
    auto *close = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть видео"),
                              [layer] { layer->dismiss(); }, false, kCloseSize, QColor(Qt::black), video);
    close->setBackground(QColor(Qt::white));
    close->setAccessibleName(QStringLiteral("Закрыть видео"));
    auto placeClose = [video, close] {
        close->setGeometry(video->width() - kCloseInset - kCloseSize, kCloseInset, kCloseSize, kCloseSize);
        close->raise();
    };
    // The button is in no layout, so it has to be put back in the corner whenever the video
    // changes size. The watcher is the button's child and is deleted with it.
    video->installEventFilter(new ResizeWatcher(placeClose, close));
    // The filter reacts only to later resizes, so the first placement is made directly.
    placeClose();
    return layer;
}

} // namespace pevra
