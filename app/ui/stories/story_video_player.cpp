/*
 * Puts a PevraVideo behind the StoryVideo interface: its callbacks become the signals ready, ended
 * and progress, while play state and size are handed down to it. The factory keeps the back-ends
 * and builds a download function for each player it makes.
 */
#include "ui/stories/story_video_player.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"

namespace pevra {

StoryVideoPlayer::StoryVideoPlayer(PevraVideo::Download download, const QString &mediaId,
                                   VideoBackendFactory backends, QWidget *parent)
    : StoryVideo(parent) {
    // The viewer starts every player paused and plays it once it is ready and playing.
    PevraVideo::Options options;
    options.playing = false;
    options.controls = false;
    // The callbacks hold a guarded pointer, so one that comes after the player is destroyed does
    // nothing.
    const QPointer<StoryVideoPlayer> self = this;
    options.onReady = [self] {
        if (self) emit self->ready();
    };
    options.onEnded = [self] {
        if (self) emit self->ended();
    };
    options.onProgress = [self](double fraction) {
        if (self) emit self->progress(fraction);
    };
    video_ = new PevraVideo(std::move(download), mediaId, std::move(options), std::move(backends), this);
}

void StoryVideoPlayer::setPlaying(bool playing) { video_->setPlaying(playing); }

void StoryVideoPlayer::resizeEvent(QResizeEvent *) { video_->setGeometry(rect()); }

StoryVideoFactory storyVideoPlayers(VideoBackendFactory backends) {
    return [backends](PevraApi *api, const QString &mediaId, QWidget *parent) -> StoryVideo * {
        const QPointer<PevraApi> owner = api;
        PevraVideo::Download download = [owner](QString id, QString file) -> QCoro::Task<void> {
            // The api can be gone by the time a download is asked for; the caller then gets an
            // error it can handle.
            if (!owner) throw ApiError(0, QStringLiteral("Нет соединения с сервером"));
            auto fetch = owner->download(std::move(id), std::move(file));
            co_await std::move(fetch);
        };
        return new StoryVideoPlayer(std::move(download), mediaId, backends, parent);
    };
}

} // namespace pevra
