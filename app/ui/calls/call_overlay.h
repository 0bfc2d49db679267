#pragma once
// The call layer above every screen: nothing while no call exists, a small pill at the top while
// a call is minimised, else the call panel over the dimmed window with the peer, the status, the
// video views, the device choice and the controls. It rings while a call comes in.

#include "core/calls/call_media.h"
#include "core/calls/pevra_calls.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;

namespace pevra {

class Avatar;
class AvatarImages;
class GButton;
class GIcon;
class PevraApi;

// A video view: the renderer's newest picture, letterboxed (contain) or cropped (cover).
class CallVideoView : public QWidget {
    Q_OBJECT
public:
    CallVideoView(bool cover, bool mirrored, qreal radius, QWidget *parent = nullptr);
    ~CallVideoView() override;
    void setRenderer(VideoRenderer *renderer);
    [[nodiscard]] VideoRenderer *renderer() const { return renderer_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QPointer<VideoRenderer> renderer_;
    int listening_ = 0;
    bool cover_;
    bool mirrored_;
    qreal radius_;
};

// One round control: a filled 54 x 54 disc with a white icon and the caption below it.
class CallControl : public QAbstractButton {
    Q_OBJECT
public:
    CallControl(QString icon, QString caption, std::optional<QColor> fill, bool selected, QWidget *parent = nullptr);
    [[nodiscard]] QString iconName() const { return icon_; }
    [[nodiscard]] QColor fillColor() const;
    [[nodiscard]] bool selected() const { return selected_; }
    QSize sizeHint() const override { return {82, 84}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString icon_;
    std::optional<QColor> fill_;
    bool selected_;
};

class CallOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRingPeriodMs = 3000;

    // calls may be null (no call service): the overlay stays hidden.
    CallOverlay(PevraCalls *calls, PevraApi *api, QWidget *parent = nullptr);
    ~CallOverlay() override;

    // The system alert sound; tests count it.
    void setAlert(std::function<void()> alert) { alert_ = std::move(alert); }

    // State, for tests and screenshots.
    [[nodiscard]] bool devicesOpen() const { return devicesOpen_; }
    [[nodiscard]] bool loadingDevices() const { return loadingDevices_; }
    [[nodiscard]] const QList<MediaDevice> &devices() const { return devices_; }
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] const std::optional<QString> &ringingCallId() const { return ringingCallId_; }
    [[nodiscard]] bool ringing() const { return ringSoundTimer_.isActive(); }
    [[nodiscard]] bool showsPill() const;
    [[nodiscard]] bool showsPanel() const;
    [[nodiscard]] QRect panelGeometry() const;
    [[nodiscard]] qreal panelRadius() const { return radius_; }
    [[nodiscard]] QList<CallControl *> controls() const;
    [[nodiscard]] QWidget *pill() const { return pill_; }

    QCoro::Task<void> _loadDevices();
    QCoro::Task<void> _changeDevice(QString id, bool input);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _changed();
    void rebuild();
    void layoutPanel();
    void rebuildControls();
    void rebuildDevices();
    void addControl(const QString &icon, const QString &caption, std::function<QCoro::Task<void>()> action,
                    std::optional<QColor> fill = std::nullopt, bool selected = false);
    void playAlert();

    QPointer<PevraCalls> calls_;
    QPointer<PevraApi> api_;
    AvatarImages *images_ = nullptr;
    std::function<void()> alert_;
    // The overlay's own state.
    bool devicesOpen_ = false;
    bool loadingDevices_ = false;
    QList<MediaDevice> devices_;
    std::optional<QString> error_;
    std::optional<QString> ringingCallId_;
    QTimer ringSoundTimer_;
    qreal radius_ = 0;

    QWidget *pill_ = nullptr;
    QLabel *pillText_ = nullptr;
    QWidget *panel_ = nullptr;
    GIcon *kindIcon_ = nullptr;
    GButton *minimizeButton_ = nullptr;
    GButton *closeButton_ = nullptr;
    QWidget *body_ = nullptr;
    CallVideoView *remoteView_ = nullptr;
    CallVideoView *selfView_ = nullptr;
    QLabel *videoLabel_ = nullptr;
    QWidget *identity_ = nullptr;
    Avatar *avatar_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *errorLabel_ = nullptr;
    QWidget *devicePanel_ = nullptr;
    QProgressBar *deviceProgress_ = nullptr;
    QLabel *micCaption_ = nullptr;
    QComboBox *micList_ = nullptr;
    QLabel *speakerCaption_ = nullptr;
    QComboBox *speakerList_ = nullptr;
    QWidget *controlRow_ = nullptr;
    QHBoxLayout *controlLayout_ = nullptr;
    QString controlsKey_;
    // The renderers whose stream changes rebuild the panel, with their listener tokens.
    QList<QPair<QPointer<VideoRenderer>, int>> watched_;
    QString devicesKey_;
};

} // namespace pevra
