#pragma once
// The bar at the bottom of the conversation: the reply or edit banner, the attach button, the
// input with its emoji button, and the send button that replaces the microphone once there is
// text. The input is the chat's draft: every change is written to the controller's drafts.

#include "core/model/chat.h"
#include "core/model/message.h"

#include <QCoro/QCoroTask>
#include <QPlainTextEdit>
#include <QPointer>

#include <functional>
#include <optional>

namespace pevra {

class GButton;
class LineLabel;
class PevraController;

// The borderless multi-line input: 1 to 6 lines, at most 4000 user-perceived characters (typed,
// pasted or composed by an input method: what does not fit is left out), main Enter sends.
class ComposerInput : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerInput(QWidget *parent = nullptr);
    // An input-method composition is under way.
    [[nodiscard]] bool composing() const;
    [[nodiscard]] int visibleLines() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void sendRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    // How many more user-perceived characters fit when the selection is replaced.
    [[nodiscard]] int budget() const;
    void updateHeight();
};

struct ComposerHooks {
    std::function<void()> attach;      // choose an attachment
    std::function<void()> recordVoice; // record a voice message
    bool picker = false;               // an emoji picker exists: show the smile button
};

class Composer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 780;

    Composer(PevraController *controller, const Chat &chat, ComposerHooks hooks, QWidget *parent = nullptr);

    [[nodiscard]] ComposerInput *input() const { return input_; }
    [[nodiscard]] const std::optional<Message> &replyingTo() const { return replyingTo_; }
    [[nodiscard]] const std::optional<Message> &editing() const { return editing_; }
    [[nodiscard]] bool hasText() const { return hasText_; }

    void startReply(const Message &message);
    void startEdit(const Message &message);
    // Clears the reply and the edit.
    void cancelMode();
    // Sends or saves the input; failures go to the controller's banner.
    void send();
    // In the compact layout the picker sits in a card below the row; none removes it.
    void setPicker(QWidget *picker);
    // Takes the colours of the look in force.
    void restyle();
    // Replaces the selection with the glyph (appends it without one) and puts the cursor after it.
    void insertGlyph(const QString &glyph);

signals:
    // A normal send left: the list goes to the newest message.
    void sent();
    void pickerToggled();

protected:
    void paintEvent(QPaintEvent *) override;
    void changeEvent(QEvent *event) override;

private:
    struct Busy;
    QCoro::Task<void> sendTask();
    void textChanged();
    void updateMode();
    [[nodiscard]] std::optional<Message> current(const Message &message) const;

    QPointer<PevraController> controller_;
    Chat chat_;
    ComposerHooks hooks_;
    ComposerInput *input_ = nullptr;
    QWidget *banner_ = nullptr;
    class GIcon *bannerIcon_ = nullptr;
    LineLabel *bannerTitle_ = nullptr;
    LineLabel *bannerBody_ = nullptr;
    GButton *attach_ = nullptr;
    GButton *smile_ = nullptr;
    GButton *sendButton_ = nullptr;
    GButton *mic_ = nullptr;
    GButton *cancel_ = nullptr;
    QWidget *pickerCard_ = nullptr;
    QPointer<QWidget> picker_;
    std::optional<Message> replyingTo_;
    std::optional<Message> editing_;
    bool hasText_ = false;
    bool busy_ = false; // an edit or a secret send is waiting for the server
};

} // namespace pevra
