#pragma once
// One author's stories (or the own archive) one at a time over the window: timed progress
// segments, stepping by taps, swipes and buttons, holding to pause, reactions, replies, and for
// the own stories views, editing and deletion.

#include "ui/stories/story_rules.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QHBoxLayout;

namespace pevra {

class AvatarImages;
class GButton;
class PevraController;
class StoryMedia;
class StoryVideo;

// Loads the list and shows it; an empty own list opens the composer instead.
void openStories(QWidget *anchor, PevraController *controller, std::optional<QString> owner, bool archive = false);

class StoryViewer : public QWidget {
    Q_OBJECT
public:
    StoryViewer(PevraController *controller, QList<QJsonObject> stories, bool archive, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {480, 850}; }

    [[nodiscard]] int index() const { return index_; }
    [[nodiscard]] double progress() const { return progress_; }
    [[nodiscard]] const story::Playback &playback() const { return play_; }
    [[nodiscard]] const QList<QJsonObject> &stories() const { return stories_; }
    [[nodiscard]] QJsonObject current() const;
    [[nodiscard]] bool own() const;
    [[nodiscard]] QString error() const { return error_; }
    [[nodiscard]] bool closing() const { return closed_; }
    [[nodiscard]] QLineEdit *replyField() const { return reply_; }

    void stepBy(int delta);
    void setPaused(bool paused);
    void setForeground(bool foreground);
    // One tick of the progress timer with the time passed since the last one.
    void advance(qint64 elapsedMs);
    void react(const QString &emoji);
    void sendReply();
    // "activity", "edit", "delete" or "hide".
    void runAction(const QString &key);
    void openMenu();
    // Taps and swipes on the story area (a speed in logical pixels per second).
    void swipe(double velocity);

signals:
    void closeRequested();
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *) override;

private:
    friend class StoryCanvas;
    void rebuild();
    void pictureArrived(const QString &mediaId);
    void becomeReady(const QString &storyId);
    void setBusy(bool busy);
    void setError(const QString &error);
    void close();
    QCoro::Task<void> react_(QString storyId, QString value, int seq);
    QCoro::Task<void> sendReply_(QString storyId, QString text, QString clientId);
    void detachAction(const QString &key);
    void endAction();
    void reload(const QString &storyId);
    QCoro::Task<void> remove_(QString storyId);
    // Drops a story that is gone from the server and moves on (closing after the last one).
    void dropStory(const QString &storyId, bool moveOn);
    void dropIfGone(std::exception_ptr error, const QString &storyId);
    QCoro::Task<void> checkGone_(QString storyId, QString ownerId);
    QCoro::Task<void> hide_(QString ownerId);
    QCoro::Task<void> reload_(QString storyId, QString ownerId);
    QCoro::Task<void> view_(QString storyId);
    void prefetchNext();
    void placeVideo();

    QPointer<PevraController> controller_;
    bool archive_;
    QList<QJsonObject> stories_;
    int index_ = 0;
    double progress_ = 0;
    story::Playback play_;
    bool sending_ = false;
    bool closed_ = false;
    QString error_;
    ReplyIdentity replyId_;
    int reactSeq_ = 0;
    QElapsedTimer lastTick_;
    QTimer *timer_;
    StoryMedia *media_;
    QPointer<StoryVideo> video_;
    QString videoStory_;
    AvatarImages *avatars_;

    QWidget *canvas_;
    QWidget *textLayer_;
    QWidget *segments_;
    QWidget *headerRow_;
    QHBoxLayout *headerLayout_;
    GButton *pause_;
    GButton *prev_;
    GButton *next_;
    QLabel *errorLabel_;
    QWidget *reactions_;
    QList<QPushButton *> reactionButtons_;
    QWidget *replyRow_;
    QLineEdit *reply_;
    GButton *send_;
    QPushButton *views_;
};

} // namespace pevra
