/*
 * Declares the widget that lists a story's viewers or its reactions. Both setMode and load lead to
 * the private coroutine, which updates the fields and lets rebuild show them, so the getters give
 * the state last drawn or about to be drawn.
 */
#pragma once
// Who viewed an own story and how people reacted and replied, each list paged from the server.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace pevra {

class AvatarImages;
class PevraController;

class StoryActivity : public QWidget {
    Q_OBJECT
public:
    StoryActivity(PevraController *controller, QString storyId, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {480, 620}; }

    void load(bool appending);
    void setMode(bool reactions);
    [[nodiscard]] const QList<QJsonObject> &rows() const { return rows_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool hasMore() const { return hasMore_; }

signals:
    void closeRequested();
    void loaded();

private:
    QCoro::Task<void> load_(bool appending);
    void rebuild();

    // Guarded, as the widget does not own the controller and checks it before each load.
    QPointer<PevraController> controller_;
    QString storyId_;
    bool reactions_ = false;
    bool loading_ = false;
    // True until an answer says otherwise, so it tells nothing before the first page.
    bool hasMore_ = true;
    QString error_;
    QList<QJsonObject> rows_;
    int generation_ = 0;
    AvatarImages *avatars_;

    QPushButton *viewersButton_;
    QPushButton *reactionsButton_;
    QProgressBar *bar_;
    QLabel *errorLabel_;
    QVBoxLayout *list_;
};

} // namespace pevra
