#pragma once
// The story viewer's video player: a PevraVideo without controls behind the StoryVideo seam.

#include "ui/media/pevra_video.h"
#include "ui/stories/story_video.h"

namespace pevra {

class StoryVideoPlayer : public StoryVideo {
    Q_OBJECT
public:
    StoryVideoPlayer(PevraVideo::Download download, const QString &mediaId, VideoBackendFactory backends,
                     QWidget *parent = nullptr);
    void setPlaying(bool playing) override;
    [[nodiscard]] PevraVideo *video() const { return video_; }

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    PevraVideo *video_;
};

// Players that download through the api and play with the given back-ends.
[[nodiscard]] StoryVideoFactory storyVideoPlayers(VideoBackendFactory backends);

} // namespace pevra
