#pragma once
// The player inside a voice message's bubble: play and pause, the waveform (or a plain slider
// without peaks) to show and move the position, the speed, the time and "Голосовое". It only
// shows a VoicePlayback; the playback outlives it.

#include <QColor>
#include <QPointer>
#include <QWidget>

class QLabel;
class QSlider;
class QStackedLayout;
class QToolButton;

namespace pevra {

class GButton;
class Spinner;
class VoicePlayback;
class VoiceWaveform;

inline constexpr int kVoiceMessageWidth = 270;

class VoiceMessage : public QWidget {
    Q_OBJECT
public:
    // textColor: the bubble's text colour (white in own bubbles).
    explicit VoiceMessage(VoicePlayback *playback, QColor textColor = Qt::white, QWidget *parent = nullptr);

    [[nodiscard]] GButton *playButton() const { return play_; }
    [[nodiscard]] QToolButton *speedButton() const { return speed_; }
    [[nodiscard]] VoiceWaveform *waveform() const { return waveform_; }
    [[nodiscard]] QSlider *slider() const { return slider_; }
    [[nodiscard]] QLabel *timeLabel() const { return time_; }
    [[nodiscard]] QLabel *errorLabel() const { return error_; }

private:
    void refresh();

    QPointer<VoicePlayback> playback_;
    QColor textColor_;
    QStackedLayout *buttonStack_ = nullptr;
    GButton *play_ = nullptr;
    Spinner *spinner_ = nullptr;
    VoiceWaveform *waveform_ = nullptr;
    QSlider *slider_ = nullptr;
    QToolButton *speed_ = nullptr;
    QLabel *time_ = nullptr;
    QLabel *error_ = nullptr;
};

} // namespace pevra
