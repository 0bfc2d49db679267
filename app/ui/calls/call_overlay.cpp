/*
 * Draws the call layer and turns presses on it into steps on the call service. Changes reported by
 * the service reach _changed, which starts or stops the ringing and then calls rebuild; rebuild
 * reads the service again and picks nothing, the pill or the panel. Whether a call is minimised,
 * muted or active is asked of the service, while the device list, its open flag, the error text
 * and the ringing id are kept here. Presses run as detached coroutines that hold QPointers,
 * because the overlay, the service or its media can be destroyed while one waits. Listeners on the
 * video renderers are kept with their tokens, so that the destructor can take them off.
 */
#include "ui/calls/call_overlay.h"

#include "core/api/pevra_api.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace pevra {

namespace {

constexpr QRgb kPill = 0xFF6744B7;
constexpr QRgb kDecline = 0xFFD94755;
constexpr QRgb kAccept = 0xFF239D62;
constexpr QRgb kSelected = 0xFF8060D9;
constexpr QRgb kControl = 0xFF35303F;
// Below this overlay width the panel spans the full width with square corners; from 650 up it is a
// rounded card inside kMargin.
constexpr int kNarrow = 650;
constexpr int kPanelWidth = 860;
constexpr int kPanelHeight = 650;
constexpr int kMargin = 24;
constexpr int kPillHeight = 44;

// The fallback covers a call without a known peer, so the pill, the video caption and the name
// label still have a title.
QString peerName(const PevraCalls &calls) {
    return calls.peer() ? calls.peer()->name() : QStringLiteral("Звонок");
}

// QLabel guesses the format by default, so a peer's name containing markup would be rendered as
// rich text; plain text shows it literally.
QLabel *plainLabel(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A rounded, filled panel.
class PanelFrame : public QWidget {
public:
    using QWidget::QWidget;
    // Setting this repaints nothing by itself; layoutPanel writes it and then calls update().
    qreal radius = 0;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(PevraColors::of(this).panel());
        p.drawRoundedRect(QRectF(rect()), radius, radius);
    }
};

// The minimised call: one line on the call colour; a tap opens the panel again.
class CallPill : public QWidget {
public:
    CallPill(std::function<void()> onTap, QWidget *parent) : QWidget(parent), onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Развернуть звонок"));
    }
    // A plain field: whoever changes it must call update(), as rebuild does.
    QString text;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(kPill));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        const qreal icon = 20;
        const qreal y = (height() - icon) / 2;
        GIcon::paint(p, QRectF(16, y, icon, icon), QStringLiteral("phone"), Qt::white);
        GIcon::paint(p, QRectF(width() - 16 - icon, y, icon, icon), QStringLiteral("maximize"), Qt::white);
        QFont f = font();
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(Qt::white);
        // Both icons get the same space: 16 margin + 20 icon + 10 gap = 46 at each end, so a pill
        // 368 wide leaves 276 for the text, which is elided beyond that.
        const QRectF textRect(16 + icon + 10, 0, width() - 2 * (16 + icon + 10), height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(f).elidedText(text, Qt::ElideRight, int(textRect.width())));
    }
    // A tap counts on release inside the pill, so dragging out before letting go cancels it.
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
    }

private:
    std::function<void()> onTap_;
};

// A glass label over the remote video.
class VideoCaption : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override {
        {
            // This painter lives in its own block because it must end before QLabel::paintEvent
            // opens another one on the same widget.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 120));
            p.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

CallVideoView::CallVideoView(bool cover, bool mirrored, qreal radius, QWidget *parent)
    : QWidget(parent), cover_(cover), mirrored_(mirrored), radius_(radius) {
    // Clicks on the picture go to the widget behind it, so the video views take no input.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The listener captures this, so it must be taken off before the view goes. If the renderer went
// first, the QPointer is null and there is nothing to do.
CallVideoView::~CallVideoView() {
    if (renderer_) renderer_->unlisten(listening_);
}

// rebuild calls this on each pass, so an unchanged renderer returns early instead of being
// registered again. The old listener is removed before renderer_ is overwritten, since listening_
// is a token of the old renderer; with no renderer the token is not read.
void CallVideoView::setRenderer(VideoRenderer *renderer) {
    if (renderer == renderer_) return;
    if (renderer_) renderer_->unlisten(listening_);
    renderer_ = renderer;
    if (renderer) listening_ = renderer->listen([this] { update(); });
    update();
}

void CallVideoView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.setClipPath(clip);
    p.fillRect(rect(), Qt::black);
    // Without a picture the view stays black, with its rounded corners.
    if (!renderer_ || renderer_->frame().isNull()) return;
    const VideoFrame &frame = renderer_->frame();
    // The QImage wraps the frame's own bytes without copying them, so it must not outlive this
    // paint. Rows are taken as tightly packed, 4 bytes a pixel, and RGB32 ignores the alpha byte.
    const QImage image(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.size.width(),
                       frame.size.height(), frame.size.width() * 4, QImage::Format_RGB32);
    // A 640 x 480 frame in a 120 x 160 view becomes about 213 x 160 with cover, starting at x =
    // -47 and cut by the clip; with contain it becomes 120 x 90, starting at y = 35 between black
    // bars.
    QSizeF size = QSizeF(frame.size).scaled(QSizeF(this->size()), cover_ ? Qt::KeepAspectRatioByExpanding
                                                                         : Qt::KeepAspectRatio);
    QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    if (mirrored_) {
        // Together the two steps map x to width - x, a flip about the view's middle; the scale
        // alone would draw the picture left of the view.
        p.translate(width(), 0);
        p.scale(-1, 1);
    }
    p.drawImage(target, image);
}

// Icon, fill and selection have no setters: a control is replaced rather than changed, which
// rebuildControls does when the call's state differs.
CallControl::CallControl(QString icon, QString caption, std::optional<QColor> fill, bool selected, QWidget *parent)
    : QAbstractButton(parent), icon_(std::move(icon)), fill_(fill), selected_(selected) {
    setText(caption);
    setToolTip(caption);
    setAccessibleName(caption);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

QColor CallControl::fillColor() const {
    // An explicit fill wins over the selected state, so the accept and decline colours do not
    // depend on it.
    if (fill_) return *fill_;
    return QColor::fromRgba(selected_ ? kSelected : kControl);
}

void CallControl::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // In the fixed 82 x 84 size the disc starts at x = 14, and the caption gets the 26 pixels from
    // y = 58 down.
    const QRectF disc((width() - 54) / 2.0, 0, 54, 54);
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? fillColor().darker(115) : fillColor());
    p.drawEllipse(disc);
    GIcon::paint(p, QRectF(disc.center() - QPointF(12.5, 12.5), QSizeF(25, 25)), icon_, Qt::white);
    QFont f = font();
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(PevraColors::of(this).text());
    const QRectF caption(0, 58, width(), height() - 58);
    p.drawText(caption, Qt::AlignHCenter | Qt::AlignTop,
               QFontMetrics(f).elidedText(text(), Qt::ElideRight, width()));
}

// Builds the whole widget tree once; later changes only show, hide or refill its parts, except for
// the controls, which are created anew. The closing _changed() runs before a caller can use
// setAlert, so a call already ringing at that point sounds the default beep.
CallOverlay::CallOverlay(PevraCalls *calls, PevraApi *api, QWidget *parent)
    : QWidget(parent), calls_(calls), api_(api), alert_([] { QApplication::beep(); }) {
    setObjectName(QStringLiteral("callOverlay"));
    if (api) {
        // The image loader may ask for an address or headers after the API object is gone; it then
        // gets empty values. Without an API images_ stays null, and the avatar is built with that.
        const QPointer<PevraApi> a = api;
        images_ = new AvatarImages([a](const QString &id) { return a ? QUrl(a->mediaUrl(id)) : QUrl(); },
                                   [a] { return a ? a->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>{}; }, this);
    }
    // The timer gives the repeats; the first alert comes from _changed. The tick asks for the
    // phase again, so it is silent once the call has stopped ringing.
    ringSoundTimer_.setInterval(kRingPeriodMs);
    connect(&ringSoundTimer_, &QTimer::timeout, this, [this] {
        if (calls_ && calls_->phase() == CallPhase::incoming) playAlert();
    });

    // The tap just tells the service; the view switches when rebuild next reads minimized().
    pill_ = new CallPill([this] { if (calls_) calls_->minimize(false); }, this);

    auto *frame = new PanelFrame(this);
    panel_ = frame;
    auto *column = new QVBoxLayout(panel_);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    kindIcon_ = new GIcon(QStringLiteral("phone"), 22, std::nullopt, 1.8, panel_);
    auto *title = plainLabel(panel_);
    title->setText(QStringLiteral("ПЕВРА"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    title->setFont(titleFont);
    minimizeButton_ = new GButton(QStringLiteral("minimize"), QStringLiteral("Свернуть звонок"),
                                  [this] { if (calls_) calls_->minimize(true); }, false, 38, std::nullopt, panel_);
    closeButton_ = new GButton(QStringLiteral("close"), QStringLiteral("Закрыть"),
                               [this] { if (calls_) detach(calls_->reset()); }, false, 38, std::nullopt, panel_);
    header->addWidget(kindIcon_);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(minimizeButton_);
    header->addWidget(closeButton_);
    column->addLayout(header);

    body_ = new QWidget(panel_);
    // The children of body_ overlap, so no layout holds them and eventFilter places them instead.
    // It uses the two video views, identity_ and videoLabel_, so all of these must exist before
    // body_ is first shown or resized.
    body_->installEventFilter(this);
    remoteView_ = new CallVideoView(false, false, 18, body_);
    identity_ = new QWidget(body_);
    auto *identity = new QVBoxLayout(identity_);
    identity->setAlignment(Qt::AlignCenter);
    identity->setSpacing(10);
    // An empty person stands in until rebuild sets the peer; the avatar is hidden while there is
    // none.
    avatar_ = new Avatar(Person(), images_, 104, false, identity_);
    name_ = plainLabel(identity_);
    QFont big = name_->font();
    big.setPixelSize(28);
    big.setWeight(QFont::DemiBold);
    name_->setFont(big);
    name_->setAlignment(Qt::AlignCenter);
    status_ = plainLabel(identity_);
    status_->setAlignment(Qt::AlignCenter);
    status_->setObjectName(QStringLiteral("callStatus"));
    identity->addWidget(avatar_, 0, Qt::AlignHCenter);
    identity->addWidget(name_);
    identity->addWidget(status_);
    videoLabel_ = new VideoCaption(body_);
    videoLabel_->setTextFormat(Qt::PlainText);
    videoLabel_->setContentsMargins(12, 6, 12, 6);
    videoLabel_->setStyleSheet(QStringLiteral("color: white;"));
    selfView_ = new CallVideoView(true, true, 14, body_);
    selfView_->setFixedSize(120, 160);
    // The stretch gives the body all the height that the header, error, devices and controls
    // leave.
    column->addWidget(body_, 1);

    errorLabel_ = plainLabel(panel_);
    errorLabel_->setObjectName(QStringLiteral("callError"));
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet(QStringLiteral("color: #E5484D;"));
    column->addWidget(errorLabel_);

    devicePanel_ = new QWidget(panel_);
    auto *devices = new QVBoxLayout(devicePanel_);
    devices->setContentsMargins(0, 0, 0, 0);
    devices->setSpacing(6);
    deviceProgress_ = new QProgressBar(devicePanel_);
    // An empty range turns the bar into a busy indicator, as the listing has no measurable
    // progress.
    deviceProgress_->setRange(0, 0);
    deviceProgress_->setFixedHeight(3);
    deviceProgress_->setTextVisible(false);
    micCaption_ = plainLabel(devicePanel_);
    micCaption_->setText(QStringLiteral("Микрофон"));
    micList_ = new QComboBox(devicePanel_);
    micList_->setObjectName(QStringLiteral("microphoneList"));
    speakerCaption_ = plainLabel(devicePanel_);
    speakerCaption_->setText(QStringLiteral("Динамик"));
    speakerList_ = new QComboBox(devicePanel_);
    speakerList_->setObjectName(QStringLiteral("speakerList"));
    for (QWidget *w : std::initializer_list<QWidget *>{deviceProgress_, micCaption_, micList_, speakerCaption_, speakerList_})
        devices->addWidget(w);
    for (auto [list, input] : {std::pair{micList_, true}, std::pair{speakerList_, false}}) {
        // activated is sent for a user's choice and not for setCurrentIndex, so refilling the
        // lists starts no device change. The bindings are copied by name = name because plain
        // capture of structured bindings is not allowed before C++20.
        connect(list, &QComboBox::activated, this, [this, list = list, input = input](int index) {
            const QString id = list->itemData(index).toString();
            detach(_changeDevice(id, input));
        });
    }
    column->addWidget(devicePanel_);

    controlRow_ = new QWidget(panel_);
    controlLayout_ = new QHBoxLayout(controlRow_);
    controlLayout_->setContentsMargins(0, 0, 0, 0);
    controlLayout_->setSpacing(10);
    column->addWidget(controlRow_, 0, Qt::AlignHCenter);

    // The direct _changed() after connecting picks up a call that exists already and would
    // otherwise stay unseen until the next signal.
    if (calls_) connect(calls_, &CallService::changed, this, &CallOverlay::_changed);
    _changed();
}

// The service is disconnected first, so no signal of its can start a rebuild during teardown.
// Renderers can outlive the overlay, so their listeners are removed by token; those already gone
// are null and skipped.
CallOverlay::~CallOverlay() {
    if (calls_) disconnect(calls_, nullptr, this, nullptr);
    for (const auto &[renderer, token] : watched_)
        if (renderer) renderer->unlisten(token);
    ringSoundTimer_.stop();
}

void CallOverlay::playAlert() {
    if (alert_) alert_();
}

void CallOverlay::_changed() {
    if (!calls_) {
        rebuild();
        return;
    }
    // The device panel (open or not, its list, its failure) stays into the next call until it
    // is changed.
    const CallPhase phase = calls_->phase();

    if (phase == CallPhase::incoming) {
        // The signal can come many times while one call rings. Comparing the id sounds the first
        // alert once per call, and a different id arriving meanwhile restarts the cycle with the
        // next repeat 3000 ms later.
        if (ringingCallId_ != calls_->id()) {
            ringingCallId_ = calls_->id();
            playAlert();
            ringSoundTimer_.start();
        }
    } else {
        ringSoundTimer_.stop();
        // Forgetting the id lets the next incoming call ring at once, whatever its id.
        ringingCallId_.reset();
    }
    rebuild();
}

bool CallOverlay::showsPill() const { return isVisible() && !pill_->isHidden(); }
bool CallOverlay::showsPanel() const { return isVisible() && !panel_->isHidden(); }
QRect CallOverlay::panelGeometry() const { return panel_->geometry(); }

// Lists the round controls from left to right. The plain close button shown after a call fails the
// cast and is left out.
QList<CallControl *> CallOverlay::controls() const {
    QList<CallControl *> out;
    for (int i = 0; i < controlLayout_->count(); ++i)
        if (auto *c = qobject_cast<CallControl *>(controlLayout_->itemAt(i)->widget())) out << c;
    return out;
}

// Runs action on each click without waiting for it. If it throws, the error text is set and the
// panel rebuilt, provided the overlay still exists; the text then stays until _loadDevices clears
// it or another failure replaces it.
void CallOverlay::addControl(const QString &icon, const QString &caption, std::function<QCoro::Task<void>()> action,
                             std::optional<QColor> fill, bool selected) {
    auto *control = new CallControl(icon, caption, fill, selected, controlRow_);
    connect(control, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
        const QPointer<CallOverlay> self(this);
        detach(action(), [self](std::exception_ptr) {
            if (!self) return;
            self->error_ = QStringLiteral("Не удалось выполнить действие");
            self->rebuild();
        });
    });
    controlLayout_->addWidget(control);
}

// Needs a live calls_, which rebuild has checked. The row is created again only when the key
// changes: a button replaced between press and release would lose its click.
void CallOverlay::rebuildControls() {
    PevraCalls &calls = *calls_;
    const CallPhase phase = calls.phase();
    // For example 2/0/1/1 means phase 2, not muted, camera on, video call. Any further state that
    // a control comes to show must join this key, or the row will go stale.
    const QString key = QStringLiteral("%1/%2/%3/%4").arg(int(phase)).arg(calls.muted()).arg(calls.cameraOn()).arg(calls.video());
    if (key == controlsKey_) return;
    controlsKey_ = key;
    // A control may be the one whose press led here: it goes once its signal has returned.
    while (QLayoutItem *item = controlLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so the old widget is hidden now to keep it from
            // showing beside its successors.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the layout item, which is separate from the widget and can go at once.
        delete item;
    }
    const QPointer<PevraCalls> c = calls_;
    // Turns a step of the service into an action that does nothing once the service is gone. The
    // captures belong to the closure, which can go with its control while the step waits, so code
    // added after the co_await must not read them; here both are read before it.
    const auto run = [c](QCoro::Task<void> (PevraCalls::*step)()) {
        return [c, step]() -> QCoro::Task<void> {
            if (c) co_await ((*c).*step)();
        };
    };
    if (phase == CallPhase::incoming) {
        addControl(QStringLiteral("phone-off"), QStringLiteral("Отклонить"), run(&PevraCalls::end), QColor::fromRgba(kDecline));
        addControl(calls.video() ? QStringLiteral("video") : QStringLiteral("phone"), QStringLiteral("Принять"),
                   run(&PevraCalls::accept), QColor::fromRgba(kAccept));
    } else if (calls.active()) {
        // For the microphone and the camera the selected look marks the source being off: muted()
        // here, !cameraOn() below.
        addControl(calls.muted() ? QStringLiteral("mic-off") : QStringLiteral("mic"),
                   calls.muted() ? QStringLiteral("Включить микрофон") : QStringLiteral("Микрофон"),
                   run(&PevraCalls::toggleMute), std::nullopt, calls.muted());
        if (calls.video())
            addControl(calls.cameraOn() ? QStringLiteral("video") : QStringLiteral("video-off"), QStringLiteral("Камера"),
                       run(&PevraCalls::toggleCamera), std::nullopt, !calls.cameraOn());
        const QPointer<CallOverlay> self(this);
        addControl(QStringLiteral("settings"), QStringLiteral("Устройства"), [self]() -> QCoro::Task<void> {
            if (self) co_await self->_loadDevices();
        });
        addControl(QStringLiteral("phone-off"), QStringLiteral("Завершить"), run(&PevraCalls::end), QColor::fromRgba(kDecline));
    } else {
        // Reached when the call is neither incoming nor active; rebuild has already returned for
        // idle. The button resets the service, like the header's close button.
        auto *close = new QPushButton(QStringLiteral("Закрыть"), controlRow_);
        close->setObjectName(QStringLiteral("closeCall"));
        close->setCursor(Qt::PointingHandCursor);
        close->setMinimumWidth(160);
        close->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 12px; "
                                            "padding: 10px 24px; font-weight: 600; }")
                                 .arg(QColor::fromRgba(kSeedColor).name()));
        connect(close, &QPushButton::clicked, this, [c] {
            if (c) detach(c->reset());
        });
        controlLayout_->addWidget(close);
    }
}

// Shows the device choice only during an active call, even if devicesOpen_ is still set. calls_
// must not be null here.
void CallOverlay::rebuildDevices() {
    const bool shown = devicesOpen_ && calls_->active();
    devicePanel_->setVisible(shown);
    if (!shown) return;
    deviceProgress_->setVisible(loadingDevices_);
    // The lists are filled again only when the devices change, so the clock's tick never closes
    // an open list.
    QString key;
    // The separators keep neighbouring fields apart: without them kind "a" with id "bc" would give
    // the same key as "ab" with "c".
    for (const MediaDevice &d : devices_) key += d.kind + QLatin1Char('\x1f') + d.deviceId + QLatin1Char('\x1f') + d.label + QLatin1Char('\x1e');
    // The count matters for an empty device list: its key equals the initial empty one, yet the
    // loop must still run once to hide both lists and captions.
    if (key == devicesKey_ && micList_->count() + speakerList_->count() > 0) return;
    devicesKey_ = key;
    for (auto [list, caption, kind] : {std::tuple{micList_, micCaption_, QStringLiteral("audioinput")},
                                       std::tuple{speakerList_, speakerCaption_, QStringLiteral("audiooutput")}}) {
        list->clear();
        for (const MediaDevice &d : devices_) {
            // Devices of other kinds, such as cameras, are in neither list.
            if (d.kind != kind) continue;
            const QString text = d.label.isEmpty() ? d.deviceId : d.label;
            // The shown text may be cut to 320 pixels or fall back to the id; the item data
            // carries the full id that _changeDevice needs.
            list->addItem(list->fontMetrics().elidedText(text, Qt::ElideRight, 320), d.deviceId);
        }
        // Adding to an empty combo box selects its first item. Clearing that avoids naming a
        // device as the one in use, which is not known here.
        list->setCurrentIndex(-1);
        list->setVisible(list->count() > 0);
        caption->setVisible(list->count() > 0);
    }
}

// Brings all widgets in line with the service and may be called at any time, also when nothing
// changed: the costly or disruptive parts compare with their last state first.
void CallOverlay::rebuild() {
    // The layer itself stays shown (the root shows it once); without a call it draws nothing and
    // lets every click through to the screens below.
    const bool idle = !calls_ || calls_->phase() == CallPhase::idle;
    setAttribute(Qt::WA_TransparentForMouseEvents, idle);
    if (idle) {
        pill_->hide();
        panel_->hide();
        // The pill's mask would otherwise remain when a minimised call ends in idle.
        clearMask();
        update();
        return;
    }
    PevraCalls &calls = *calls_;
    // A minimised call that is no longer active comes back as the panel, so its end and the close
    // button are seen.
    const bool pill = calls.minimized() && calls.active();
    // Visibility is set before layoutPanel runs, because that method branches on whether the pill
    // is visible.
    pill_->setVisible(pill);
    panel_->setVisible(!pill);
    if (pill) {
        static_cast<CallPill *>(pill_)->text = peerName(calls) + QStringLiteral(" · ") + calls.label();
        layoutPanel();
        pill_->update();
        // The panel's contents are left as they are while hidden; the rebuild that shows it again
        // refreshes them.
        return;
    }

    kindIcon_->setName(calls.video() ? QStringLiteral("video") : QStringLiteral("phone"));
    minimizeButton_->setVisible(calls.active());
    closeButton_->setVisible(!calls.active());

    CallMedia *media = calls.media();
    VideoRenderer *remote = media ? media->remoteRenderer() : nullptr;
    VideoRenderer *local = media ? media->localRenderer() : nullptr;
    // A stream that starts or stops changes which body shows.
    for (VideoRenderer *r : {remote, local}) {
        // One listener per renderer is enough; without this check each rebuild would add another.
        if (!r || std::any_of(watched_.cbegin(), watched_.cend(), [r](const auto &w) { return w.first == r; })) continue;
        const QPointer<CallOverlay> self(this);
        bool shown = r->hasStream();
        // The listener can also be called for new pictures, as CallVideoView repaints on the same
        // notice. Keeping the last state in the mutable copy limits rebuilds to the moments when a
        // stream starts or stops.
        const int token = r->listen([self, r, shown]() mutable {
            if (!self || r->hasStream() == shown) return;
            shown = r->hasStream();
            self->rebuild();
        });
        watched_.append({QPointer<VideoRenderer>(r), token});
    }
    // Drops entries whose renderer has been destroyed, so the list does not grow from call to
    // call.
    watched_.removeIf([](const auto &w) { return w.first.isNull(); });
    const bool remoteVideo = calls.video() && remote && remote->hasStream();
    // Passing null also takes the view's listener off a renderer that is no longer shown.
    remoteView_->setRenderer(remoteVideo ? remote : nullptr);
    remoteView_->setVisible(remoteVideo);
    videoLabel_->setVisible(remoteVideo);
    videoLabel_->setText(peerName(calls) + QStringLiteral(" · ") + calls.label());
    // No layout sizes this label, so it must be fitted to its text by hand.
    videoLabel_->adjustSize();
    identity_->setVisible(!remoteVideo);
    avatar_->setVisible(calls.peer().has_value());
    if (calls.peer()) avatar_->setPerson(*calls.peer());
    name_->setText(peerName(calls));
    status_->setText(calls.label());
    // The window's style sheet sets label colours, so the muted one goes the same way.
    const QString mutedStyle = QStringLiteral("color: %1;").arg(PevraColors::of(this).muted().name());
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, so equal
    // ones are skipped.
    if (status_->styleSheet() != mutedStyle) status_->setStyleSheet(mutedStyle);
    // cameraOn() is asked as well, so the own picture goes when the camera is switched off even if
    // the local stream still exists.
    const bool selfView = calls.video() && local && local->hasStream() && calls.cameraOn();
    selfView_->setRenderer(selfView ? local : nullptr);
    selfView_->setVisible(selfView);

    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    rebuildDevices();
    rebuildControls();
    layoutPanel();
    update();
}

// Places whichever of the pill and the panel is showing; called after each rebuild of a call and
// on resize.
void CallOverlay::layoutPanel() {
    if (pill_->isVisible()) {
        pill_->setGeometry(16, 8, std::max(0, width() - 32), kPillHeight);
        // The mask limits the overlay to the pill's rectangle, so clicks elsewhere reach the
        // screens below although the overlay covers them.
        setMask(QRegion(pill_->geometry()));
        return;
    }
    clearMask();
    QRect panel;
    // An overlay of 400 x 800 gets a panel of 400 x 650 at y = 75. One of 1000 x 700 has 952 x 652
    // inside the margins, so the panel is 860 x 650 at (70, 25).
    if (width() < kNarrow) {
        radius_ = 0;
        const int h = std::min(height(), kPanelHeight);
        panel = QRect(0, (height() - h) / 2, width(), h);
    } else {
        radius_ = 24;
        const QRect space = rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
        const int w = std::min(kPanelWidth, space.width());
        const int h = std::min(kPanelHeight, space.height());
        panel = QRect(space.x() + (space.width() - w) / 2, space.y() + (space.height() - h) / 2, w, h);
    }
    static_cast<PanelFrame *>(panel_)->radius = radius_;
    panel_->setGeometry(panel);
    panel_->update();
}

bool CallOverlay::eventFilter(QObject *watched, QEvent *event) {
    // Places the overlapping children whenever the body gets a new size or appears. In a body of
    // 800 x 500 the 120 x 160 self-view lands at (666, 326), 14 from the right and bottom edges,
    // and is raised above the remote picture.
    if (watched == body_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        const QRect r = body_->rect();
        remoteView_->setGeometry(r);
        identity_->setGeometry(r);
        videoLabel_->move(12, 12);
        selfView_->move(r.width() - selfView_->width() - 14, r.height() - selfView_->height() - 14);
        selfView_->raise();
    }
    // The event is passed on rather than consumed, so the body still handles it itself.
    return QWidget::eventFilter(watched, event);
}

void CallOverlay::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutPanel();
}

void CallOverlay::paintEvent(QPaintEvent *) {
    // The window is dimmed just behind the panel; with the pill or no call the screens below stay
    // clear.
    if (!panel_->isVisible()) return;
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 184));
}

// Toggles the device panel and asks the media for its devices. The first rebuild shows the busy
// bar and removes an old error before the wait, the second shows the result.
QCoro::Task<void> CallOverlay::_loadDevices() {
    if (!calls_ || !calls_->media()) co_return;
    const QPointer<CallOverlay> self(this);
    const QPointer<CallMedia> media = calls_->media();
    devicesOpen_ = !devicesOpen_;
    loadingDevices_ = true;
    error_.reset();
    rebuild();
    // Stays empty if the listing throws, which tells a failure apart from a successful listing
    // with no devices.
    std::optional<QList<MediaDevice>> listed;
    try {
        listed = co_await media->devices();
    } catch (...) {
    }
    // The overlay may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self) co_return;
    if (listed) devices_ = *listed;
    else error_ = QStringLiteral("Не удалось получить список устройств");
    loadingDevices_ = false;
    rebuild();
}

// id is taken by value because the coroutine outlives the caller's local string once it suspends.
QCoro::Task<void> CallOverlay::_changeDevice(QString id, bool input) {
    if (!calls_ || !calls_->media()) co_return;
    const QPointer<CallOverlay> self(this);
    const QPointer<CallMedia> media = calls_->media();
    bool failed = false;
    try {
        co_await media->selectAudio(id, input);
    } catch (...) {
        failed = true;
    }
    // Success needs no rebuild, as the combo box already shows the user's choice; only a failure
    // adds a text to the panel.
    if (!self || !failed) co_return;
    error_ = QStringLiteral("Не удалось переключить устройство");
    rebuild();
}

} // namespace pevra
