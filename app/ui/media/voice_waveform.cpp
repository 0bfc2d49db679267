/*
 * Draws a voice message as a strip of bars and turns clicks, drags and assistive actions on it
 * into seek requests. All painting goes through one free function that needs only a painter and a
 * rectangle. The widget never moves its own progress when the user seeks: it passes a fraction
 * from 0 to 1 to the callback, and the bars change once the owner calls setProgress. That setter
 * also announces the new value to assistive technology, which reads it back through the accessible
 * interface defined here.
 */
#include "ui/media/voice_waveform.h"

#include "core/media/voice_peaks.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace pevra {

namespace {

const QString kAccessibleName = QStringLiteral("Позиция голосового сообщения");
constexpr double kAccessibleStep = 0.05;

class WaveformAccessible : public QAccessibleWidget {
public:
    explicit WaveformAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Slider, kAccessibleName) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return waveform()->accessibleValue();
        if (t == QAccessible::Name) return kAccessibleName;
        return QAccessibleWidget::text(t);
    }
    // With no seek callback the list is empty, so assistive tools see a slider they can read but
    // not move.
    QStringList actionNames() const override {
        if (!waveform()->canSeek()) return {};
        return {increaseAction(), decreaseAction()};
    }
    void doAction(const QString &name) override {
        if (name == increaseAction()) waveform()->step(1);
        else if (name == decreaseAction()) waveform()->step(-1);
    }

private:
    // The unchecked cast holds because the factory below builds this interface only for objects
    // that matched the waveform's class name.
    [[nodiscard]] VoiceWaveform *waveform() const { return static_cast<VoiceWaveform *>(widget()); }
};

QAccessibleInterface *waveformAccessibleFactory(const QString &className, QObject *object) {
    // Qt passes the name as the meta-object reports it, so the namespace must be part of the
    // comparison. Returning null leaves the object to other factories.
    if (className == QLatin1String("pevra::VoiceWaveform") && object && object->isWidgetType())
        return new WaveformAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

void paintVoiceWaveform(QPainter &painter, const QRectF &rect, const QList<double> &heights, double progress,
                        const QColor &color) {
    if (heights.isEmpty()) return;
    QColor faint = color;
    // Scales the colour's own alpha instead of replacing it: an alpha of 0.8 becomes 0.8 * 0.35 =
    // 0.28.
    faint.setAlphaF(float(color.alphaF() * kVoiceUnplayedOpacity));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const auto bars = voiceBarRects(heights, rect.size());
    const auto count = int(bars.size());
    for (int i = 0; i < count; ++i) {
        const QRectF bar = bars[i].translated(rect.topLeft());
        painter.setBrush(voiceBarPlayed(i, count, progress) ? color : faint);
        painter.drawRoundedRect(bar, bar.width() / 2, bar.width() / 2);
    }
    painter.restore();
}

VoiceWaveform::VoiceWaveform(QList<double> peaks, double progress, QColor color, Seek onSeek, QWidget *parent)
    : QWidget(parent), peaks_(std::move(peaks)), progress_(progress), color_(std::move(color)),
      onSeek_(std::move(onSeek)) {
    // A static local is initialised once, so the factory is installed with the first waveform and
    // not again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(waveformAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(kAccessibleName);
    setCursor(onSeek_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void VoiceWaveform::setPeaks(const QList<double> &peaks) {
    if (peaks == peaks_) return;
    peaks_ = peaks;
    update();
}

void VoiceWaveform::setProgress(double progress) {
    if (progress == progress_) return;
    progress_ = progress;
    update();
    // Sent after progress_ is stored, because accessibleValue() computes its text from that field.
    QAccessibleValueChangeEvent event(this, accessibleValue());
    QAccessible::updateAccessibility(&event);
}

void VoiceWaveform::setColor(const QColor &color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void VoiceWaveform::setOnSeek(Seek onSeek) {
    onSeek_ = std::move(onSeek);
    setCursor(onSeek_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QString VoiceWaveform::accessibleValue() const {
    return QString::number(std::lround(progress_ * 100)) + QLatin1Char('%');
}

// The target is clamped: at progress 0.98 a step of 1 gives 1.03 and asks for 1.0.
void VoiceWaveform::step(int direction) {
    if (onSeek_) onSeek_(std::clamp(progress_ + direction * kAccessibleStep, 0.0, 1.0));
}

QSize VoiceWaveform::sizeHint() const { return {200, kVoiceWaveformHeight}; }
QSize VoiceWaveform::minimumSizeHint() const { return {48, kVoiceWaveformHeight}; }

void VoiceWaveform::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintVoiceWaveform(painter, rect(), peaks_, progress_, color_);
}

void VoiceWaveform::mousePressEvent(QMouseEvent *event) {
    // QWidget's handler ignores the event, so a strip that cannot seek lets its parent handle the
    // press.
    if (!onSeek_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    seekAt(event->position().x());
}

void VoiceWaveform::mouseMoveEvent(QMouseEvent *event) {
    // Move events carry the held buttons in buttons(); button() is empty for them.
    if (!onSeek_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    seekAt(event->position().x());
}

// Callers check onSeek_ first, since calling an empty std::function throws. A drag may leave the
// strip, hence the clamp: at width 200, x = 50 gives 0.25 and x = -10 gives 0.
void VoiceWaveform::seekAt(double x) {
    if (width() <= 0) return;
    onSeek_(std::clamp(x / width(), 0.0, 1.0));
}

} // namespace pevra
