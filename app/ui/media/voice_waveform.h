#pragma once
// The waveform of a voice message: 48 rounded bars, the played part solid and the rest faint.
// It is also the message's seek control (tap or drag) and a slider for assistive technology.

#include <QColor>
#include <QList>
#include <QWidget>

#include <functional>

class QPainter;

namespace pevra {

inline constexpr int kVoiceWaveformHeight = 40;
inline constexpr double kVoiceUnplayedOpacity = 0.35;

// Paints the bars into rect; painted bubbles call this directly.
void paintVoiceWaveform(QPainter &painter, const QRectF &rect, const QList<double> &heights, double progress,
                        const QColor &color);

class VoiceWaveform : public QWidget {
    Q_OBJECT
public:
    using Seek = std::function<void(double fraction)>;
    VoiceWaveform(QList<double> peaks, double progress, QColor color, Seek onSeek = {}, QWidget *parent = nullptr);

    // Each repaints only when the value really changed.
    void setPeaks(const QList<double> &peaks);
    void setProgress(double progress);
    void setColor(const QColor &color);
    // Without a callback the strip ignores the pointer and offers no seek actions.
    void setOnSeek(Seek onSeek);

    [[nodiscard]] const QList<double> &peaks() const { return peaks_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] bool canSeek() const { return static_cast<bool>(onSeek_); }
    // "13%" at progress 0.125: the accessible value.
    [[nodiscard]] QString accessibleValue() const;
    // Seeks to the progress ± 0.05 (assistive increase and decrease).
    void step(int direction);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void seekAt(double x);

    QList<double> peaks_;
    double progress_;
    QColor color_;
    Seek onSeek_;
};

} // namespace pevra
