#pragma once
// The engine's view: the one widget the host places in its window and the app fills with its
// root widget. It draws frames and runs next-frame callbacks after a frame is drawn. While the
// window is still hidden a frame is drawn off screen, so the host can show the window only once
// there is something to show.

#include <QWidget>

#include <functional>
#include <vector>

namespace pevra {

class EngineView : public QWidget {
    Q_OBJECT
public:
    explicit EngineView(QWidget *parent = nullptr);

    // The app's root widget; the view owns it and keeps it filling the view. Schedules a frame.
    void setContent(QWidget *root);
    [[nodiscard]] QWidget *content() const { return content_; }

    // Runs once, after the next frame is drawn.
    void addNextFrameCallback(std::function<void()> callback);
    // Asks for a frame on the next event-loop turn (none is drawn while there is no content).
    void forceRedraw();
    [[nodiscard]] int framesDrawn() const { return frames_; }

signals:
    void frameDrawn();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void drawFrame();

    QWidget *content_ = nullptr;
    std::vector<std::function<void()>> nextFrame_;
    bool frameScheduled_ = false;
    int frames_ = 0;
};

} // namespace pevra
