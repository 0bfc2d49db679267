#pragma once
// The two small dialogs of the message menu: the chat picker for forwarding and the delete
// confirmation. Both are layers in the main window.

#include "core/model/chat.h"
#include "ui/kit/layers.h"

#include <QCoro/QCoroTask>

#include <functional>

class QCheckBox;

namespace pevra {

// Chats a message may be forwarded to: every chat but secret ones, in list order.
[[nodiscard]] QList<Chat> forwardTargets(const QList<Chat> &chats);

// "Переслать в чат": one row per target. A tap runs forward once; the dialog stays, locked,
// until it has ended, and further taps meanwhile send nothing. The failure goes to onFailure.
class ForwardDialog : public LayerDialog {
    Q_OBJECT
public:
    ForwardDialog(QWidget *anchor, const QList<Chat> &targets, std::function<QCoro::Task<void>(Chat)> forward,
                  std::function<void(std::exception_ptr)> onFailure);
    [[nodiscard]] bool running() const { return running_; }

private:
    void pick(const Chat &chat);
    QCoro::Task<void> run(Chat chat);

    std::function<QCoro::Task<void>(Chat)> forward_;
    std::function<void(std::exception_ptr)> onFailure_;
    QList<QWidget *> rows_;
    bool running_ = false;
};

// "Удалить сообщение?": for own messages a "Также у собеседника" checkbox, for others a note that
// only the user's copy goes. onAnswer(yes, everyone); dismissing is a no.
class DeleteDialog : public LayerDialog {
    Q_OBJECT
public:
    DeleteDialog(QWidget *anchor, bool mine, std::function<void(bool yes, bool everyone)> onAnswer);

private:
    QCheckBox *everyone_ = nullptr;
};

} // namespace pevra
