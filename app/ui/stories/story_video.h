#pragma once
// The seam between the story viewer and a video player. The viewer embeds one player per video
// story, without controls, and takes its progress, readiness and end from it. Until a factory is
// set, a video story shows its thumbnail and runs on the image clock.

#include <QWidget>

#include <functional>

namespace pevra {

class PevraApi;

class StoryVideo : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Playing while the viewer plays; paused otherwise.
    virtual void setPlaying(bool playing) = 0;

signals:
    void ready();
    void progress(double fraction);
    void ended();
};

using StoryVideoFactory = std::function<StoryVideo *(PevraApi *api, const QString &mediaId, QWidget *parent)>;

void setStoryVideoFactory(StoryVideoFactory factory);
[[nodiscard]] const StoryVideoFactory &storyVideoFactory();

} // namespace pevra
