/*
 * Builds the bubble's widgets once and afterwards only copies the state of a VoicePlayback into
 * them. The controls change nothing on screen themselves: they call toggle, seekTo or cycleSpeed,
 * and the playback's changed signal brings the result back through refresh. The constructor makes
 * either the waveform or the slider, so exactly one of the two pointers is set.
 */
#include "ui/media/voice_message.h"

#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"
#include "ui/media/voice_playback.h"
#include "ui/media/voice_waveform.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace pevra {

namespace {
constexpr int kPlaySize = 40;
constexpr QRgb kErrorColor = 0xFFE5484D;
const QString kPlayTip = QStringLiteral("Прослушать голосовое");
const QString kPauseTip = QStringLiteral("Приостановить голосовое");
} // namespace

// An invalid textColor becomes white. A null playback is accepted: the slider is built and refresh
// disables the whole widget.
VoiceMessage::VoiceMessage(VoicePlayback *playback, QColor textColor, QWidget *parent)
    : QWidget(parent), playback_(playback), textColor_(textColor.isValid() ? textColor : QColor(Qt::white)) {
    setFixedWidth(kVoiceMessageWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *buttonBox = new QWidget(this);
    buttonBox->setFixedSize(kPlaySize, kPlaySize);
    // Button and spinner share one fixed square, so the row does not shift when loading starts or
    // ends.
    buttonStack_ = new QStackedLayout(buttonBox);
    play_ = new GButton(QStringLiteral("play"), kPlayTip,
                        [this] {
                            // toggle() is a coroutine and a click handler cannot await it, hence
                            // detach.
                            if (playback_) detach(playback_->toggle());
                        },
                        false, kPlaySize, QColor::fromRgb(kSeedColor));
    play_->setBackground(QColor(Qt::white));
    spinner_ = new Spinner(kPlaySize - 12);
    buttonStack_->addWidget(play_);
    buttonStack_->addWidget(spinner_);
    row->addWidget(buttonBox);

    if (playback_ && !playback_->peaks().isEmpty()) {
        waveform_ = new VoiceWaveform(playback_->peaks(), 0, textColor_, {}, this);
        row->addWidget(waveform_, 1);
    } else {
        slider_ = new QSlider(Qt::Horizontal, this);
        // sliderMoved comes only from the user's dragging, so the setValue in refresh does not
        // cause a seek. The slider counts milliseconds: 3000 of 12000 becomes the fraction 0.25.
        connect(slider_, &QSlider::sliderMoved, this, [this](int value) {
            if (playback_ && playback_->duration().count() >= 1)
                playback_->seekTo(double(value) / double(playback_->duration().count()));
        });
        row->addWidget(slider_, 1);
    }

    speed_ = new QToolButton(this);
    speed_->setAutoRaise(true);
    connect(speed_, &QToolButton::clicked, this, [this] {
        if (playback_) playback_->cycleSpeed();
    });
    row->addWidget(speed_);
    column->addLayout(row);

    auto *second = new QHBoxLayout;
    time_ = new QLabel(this);
    time_->setTextFormat(Qt::PlainText);
    auto *kind = new QLabel(QStringLiteral("Голосовое"), this);
    // The theme's style sheet would win over a palette; the bubble's text colour must hold.
    const QString colour = QStringLiteral("color: %1; background: transparent;").arg(textColor_.name(QColor::HexArgb));
    // The colour is written with its alpha, so a translucent text colour survives: white at 80 %
    // is #ccffffff.
    for (QWidget *w : std::initializer_list<QWidget *>{time_, kind, speed_}) w->setStyleSheet(colour);
    second->addWidget(time_);
    second->addStretch(1);
    second->addWidget(kind);
    column->addLayout(second);

    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(kErrorColor).name()));
    column->addWidget(error_);

    if (playback_) connect(playback_, &VoicePlayback::changed, this, &VoiceMessage::refresh);
    refresh();
}

void VoiceMessage::refresh() {
    // The playback has been deleted or was never given; the widgets keep what they last showed.
    if (!playback_) {
        setEnabled(false);
        return;
    }
    const VoicePlayback &p = *playback_;
    buttonStack_->setCurrentWidget(p.loading() ? static_cast<QWidget *>(spinner_) : play_);
    // While loading, playing() is still false, so another press would enter toggle() again and
    // start a second download.
    play_->setEnabled(!p.loading());
    play_->setIconName(p.playing() ? QStringLiteral("pause") : QStringLiteral("play"));
    play_->setToolTip(p.playing() ? kPauseTip : kPlayTip);
    play_->setAccessibleName(play_->toolTip());
    if (waveform_) {
        waveform_->setProgress(p.progress());
        // refresh runs on each position change, so the handler is replaced only when seeking
        // becomes possible or stops being so. An empty Seek takes it away.
        if (p.canSeek() != waveform_->canSeek()) {
            waveform_->setOnSeek(p.canSeek() ? VoiceWaveform::Seek([this](double f) {
                if (playback_) playback_->seekTo(f);
            })
                                             : VoiceWaveform::Seek());
        }
    }
    if (slider_) {
        const qint64 duration = p.duration().count();
        // The upper bound keeps long durations within int, and the lower one keeps the range
        // non-empty: an unknown duration of 0 gives 0..1 on a disabled slider.
        const int top = int(std::clamp<qint64>(duration, 1, std::numeric_limits<int>::max()));
        slider_->setRange(0, top);
        // While the user holds the handle, playback must not pull it away.
        if (!slider_->isSliderDown()) slider_->setValue(int(std::clamp<qint64>(p.position().count(), 0, top)));
        slider_->setEnabled(duration >= 1);
    }
    speed_->setText(p.speedText());
    time_->setText(p.timeText());
    error_->setText(p.error());
    error_->setVisible(!p.error().isEmpty());
}

} // namespace pevra
