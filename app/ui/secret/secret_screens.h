#pragma once
// The secret-chat screens: starting one with a person, its keys and timer, and the card the
// conversation shows while a secret chat is not ready.
//
// The conversation view uses:
//   auto *card = new SecretStatusCard(controller, chat, parent);   // while !secrets()->ready(id)
//   detach(showSecretSettings(this, controller, chat));            // "Профиль" of a secret chat

#include "core/controller/pevra_controller.h"
#include "core/model/chat.h"
#include "core/model/person.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pevra {

class SecretChats;
class Spinner;

enum class SecretCardAction { none, accept, cancel, retry };

// What the card offers for a chat's state object (from the service, else the chat's own
// "secret" object) and the signed-in person.
[[nodiscard]] SecretCardAction secretCardAction(const QJsonObject &state, const QString &meId);

// Shown in place of the message list while a secret chat is not ready; rebuilt on every change
// of the secret-chat service.
class SecretStatusCard : public QWidget {
    Q_OBJECT
public:
    SecretStatusCard(PevraController *controller, Chat chat, QWidget *parent = nullptr);

    [[nodiscard]] const Chat &chat() const { return chat_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] SecretCardAction offered() const;
    // Accept, cancel or retry; failures go to the controller's banner.
    QCoro::Task<void> act(SecretCardAction action);

private:
    void sync();
    [[nodiscard]] QJsonObject state() const;

    QPointer<PevraController> controller_;
    Chat chat_;
    bool busy_ = false;
    QLabel *status_ = nullptr;
    QLabel *pendingNote_ = nullptr;
    Spinner *spinner_ = nullptr;
    QPushButton *accept_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *retry_ = nullptr;
};

// "Ключи и таймер": status, fingerprint, timer and closing the chat. Ends when it has closed.
QCoro::Task<void> showSecretSettings(QWidget *context, PevraController *controller, Chat chat);
// "Секретный чат с …": creates the chat with the chosen timer and opens it. Ends when it has closed.
QCoro::Task<void> startSecretChat(QWidget *context, PevraController *controller, Person person);

} // namespace pevra
