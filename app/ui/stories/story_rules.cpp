/*
 * Works out where a run of stories starts, how far a tick moves the progress, where a swipe or
 * step leads and which activity page to request. The functions hold no state; the viewer keeps the
 * index and progress and passes them in. ReplyIdentity is the exception: it remembers the last
 * text and the id made for it.
 */
#include "ui/stories/story_rules.h"

#include "core/api/client_id.h"
#include "core/api/url_encoding.h"
#include "core/model/readers.h"

#include <algorithm>

namespace pevra::story {

bool isVideo(const QJsonObject &s) {
    return pevra::text(object(s.value(QStringLiteral("media"))).value(QStringLiteral("mime")))
        .startsWith(QLatin1String("video/"));
}

int startIndex(const QList<QJsonObject> &stories, bool archive) {
    if (archive) return 0;
    for (int i = 0; i < stories.size(); ++i)
        if (!flag(stories[i].value(QStringLiteral("seen")))) return i;
    return 0;
}

double tick(double progress, qint64 elapsedMs) {
    // A 50 ms tick adds 50 / 7000, about 0.007; a stall of 2000 ms is cut to 150 ms and adds about
    // 0.021.
    const double step = double(std::clamp<qint64>(elapsedMs, 0, kTickCapMs)) / kImageMs;
    return std::clamp(progress + step, 0.0, 1.0);
}

int swipeStep(double velocity) {
    if (velocity < -kSwipeSpeed) return 1;
    if (velocity > kSwipeSpeed) return -1;
    return 0;
}

Step step(int index, int delta, int count) {
    const int next = index + delta;
    if (next >= count) return {true, index, false};
    if (next < 0) return {false, index, false};
    return {false, next, true};
}

double overlayAlign(const QString &position) {
    return position == QLatin1String("top") ? -0.6 : position == QLatin1String("bottom") ? 0.55 : 0;
}

QString reactionFor(const QString &current, const QString &tapped) { return current == tapped ? QString() : tapped; }

QString activityPath(const QString &storyId, bool reactions, const QList<QJsonObject> &rows, bool appending) {
    const QString base = QStringLiteral("/api/stories/") + pathSegment(storyId) + u'/';
    if (!reactions)
        return base + QStringLiteral("viewers?offset=") + QString::number(appending ? rows.size() : 0);
    // Appending continues from the last row's id; with no rows yet it starts from the first mark.
    const qint64 mark = appending && !rows.isEmpty() ? number(rows.last().value(QStringLiteral("id"))) : kFirstActivityMark;
    return base + QStringLiteral("activity?before=") + QString::number(mark);
}

} // namespace pevra::story

namespace pevra {

QString ReplyIdentity::idFor(const QString &text) {
    // An empty text equals the cleared lastText_, so the second test is what gives it an id.
    if (text != lastText_ || clientId_.isEmpty()) {
        lastText_ = text;
        clientId_ = newClientId();
    }
    return clientId_;
}

void ReplyIdentity::forget() {
    lastText_.clear();
    clientId_.clear();
}

} // namespace pevra
