#pragma once
// The viewer's timing, stepping and gesture rules and the activity paging marks, kept apart
// from the widgets so they can be checked on their own.

#include <QJsonObject>
#include <QList>
#include <QString>

namespace pevra {

namespace story {
inline constexpr int kTickMs = 50;
inline constexpr int kTickCapMs = 150;
inline constexpr int kImageMs = 7000;
inline constexpr double kSwipeSpeed = 150; // logical pixels per second
inline constexpr qint64 kFirstActivityMark = 9007199254740991LL;

[[nodiscard]] bool isVideo(const QJsonObject &story);

// The first unseen story, else the first; the archive always starts at the first.
[[nodiscard]] int startIndex(const QList<QJsonObject> &stories, bool archive);

// Every cause that stops playback, in one place.
struct Playback {
    bool ready = false;
    bool paused = false;
    bool foreground = true;
    bool replyFocused = false;
    bool busy = false;
    [[nodiscard]] bool playing() const { return ready && !paused && foreground && !replyFocused && !busy; }
};

// The progress after one tick: a stalled timer costs at most kTickCapMs of progress.
[[nodiscard]] double tick(double progress, qint64 elapsedMs);

// +1 for a swipe to the left faster than kSwipeSpeed, -1 to the right, else 0.
[[nodiscard]] int swipeStep(double velocity);

// Where a step by delta leads: closing past the end; before the start the first story stays.
struct Step {
    bool close = false;
    int index = 0;
    bool moved = false;
};
[[nodiscard]] Step step(int index, int delta, int count);

// The overlay's vertical alignment for its "position": -1 is the top edge, 1 the bottom edge.
[[nodiscard]] double overlayAlign(const QString &position);

// A tap on the emoji already chosen removes the reaction.
[[nodiscard]] QString reactionFor(const QString &current, const QString &tapped);

// The activity dialog's page request.
[[nodiscard]] QString activityPath(const QString &storyId, bool reactions, const QList<QJsonObject> &rows,
                                   bool appending);
} // namespace story

// The client id of a reply, kept while the same text is retried.
class ReplyIdentity {
public:
    [[nodiscard]] QString idFor(const QString &text);
    void forget();

private:
    QString lastText_;
    QString clientId_;
};

} // namespace pevra
