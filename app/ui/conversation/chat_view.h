#pragma once
// The open conversation: wallpaper (wide layout), the body (message list, spinner, empty card or
// the secret chat's status card), the picker pop-up, the header, the pinned bar, the way back
// from history, the composer and the jump to the newest message. All message state comes from
// the controller, one notification at a time; the view never listens to the event stream.

#include "core/controller/pevra_controller.h"
#include "core/model/chat.h"
#include "ui/conversation/conversation_scroll.h"
#include "ui/media/preview_hooks.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace pevra {

class AvatarImages;
class ChatHeader;
class ChatWallpaper;
class Composer;
class EmojiPreferences;
class GButton;
class MessageListView;
class PinnedBar;
class VoicePlaybacks;

// Screens of other families the conversation opens; an empty hook hides its button or does
// nothing.
struct ChatViewHooks {
    std::function<void(const Person &)> onProfile;
    // Starts an audio or video call; its failure goes to the banner. Empty: the controller's call
    // service starts it.
    std::function<QCoro::Task<void>(Chat chat, bool video)> startCall;
    std::function<void(const Chat &)> showMessageSearch;
    std::function<void(const Chat &)> showSecretSettings;
    // Shown instead of the list while a secret chat is not ready.
    std::function<QWidget *(const Chat &, QWidget *parent)> secretStatusCard;
    std::function<void(const Chat &)> chooseAttachment;
    std::function<void(const Chat &)> recordVoice;
    // The emoji and sticker picker. Its sticker send completes when the controller has answered
    // (and closes the picker when the sticker was accepted).
    using StickerSend = std::function<QCoro::Task<void>(QString stickerId)>;
    std::function<QWidget *(std::function<void(QString glyph)> onEmoji, bool allowStickers,
                            StickerSend onSticker, QWidget *parent)>
        messagePicker;
    // What the media parts of the bubbles open, play and save with.
    ChatMediaHooks media;
};

class ChatView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool compact READ compact WRITE setCompact)
public:
    static constexpr int kJumpButton = 44;
    static constexpr qreal kInitialComposerHeight = 82;
    static constexpr int kPickerMaxWidth = 420;
    static constexpr int kPickerHeight = 360;

    ChatView(PevraController *controller, const Chat &chat, bool compact, ChatViewHooks hooks = {},
             EmojiPreferences *prefs = nullptr, AvatarImages *images = nullptr, QWidget *parent = nullptr);
    ~ChatView() override;

    [[nodiscard]] const Chat &chat() const { return chat_; }
    [[nodiscard]] bool compact() const { return compact_; }
    // The home window keeps one view across layouts; it tells it the layout in force.
    void setCompact(bool compact);

    [[nodiscard]] bool atBottom() const { return atBottom_; }
    [[nodiscard]] bool appActive() const { return appActive_; }
    [[nodiscard]] bool pickerOpen() const { return pickerOpen_; }
    [[nodiscard]] qreal composerHeight() const { return composerHeight_; }
    [[nodiscard]] bool readPending() const { return receipts_ && receipts_->pending(); }
    [[nodiscard]] MessageListView *list() const { return list_; }
    [[nodiscard]] Composer *composer() const { return composer_; }
    [[nodiscard]] ChatHeader *header() const { return header_; }
    // The voice messages' players, one per message while it is in the list; none without a player.
    [[nodiscard]] VoicePlaybacks *voicePlaybacks() const { return voices_; }

    // The application came to the foreground (or left it).
    void setAppActive(bool active);
    // A back request in the compact layout: closes the picker, else the chat. False (not
    // handled) in the wide layout.
    bool back();
    void togglePicker();

    // The message menu of a bubble; nothing for messages without one.
    void openMenu(const Message &message);
    // Carries out a choice of the menu on the message with that id as the controller holds it now.
    void perform(const QString &choice, qint64 messageId);
    // Runs an action; its failure goes to the banner, the view stays usable.
    void safe(QCoro::Task<void> &&task);

protected:
    void resizeEvent(QResizeEvent *) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void changed();
    void scrolled(qreal position, qreal extent);
    void laidOut(qreal position, qreal extent);
    void queueRead();
    void fireRead();
    void place();
    void buildHeader();
    void updateState();
    [[nodiscard]] std::optional<Message> current(qint64 messageId) const;
    [[nodiscard]] std::optional<Message> pinnedHere() const;
    [[nodiscard]] QString meId() const;
    [[nodiscard]] bool secretReady() const;
    [[nodiscard]] bool secretBlocked() const { return chat_.secret() && !secretReady(); }

    QPointer<PevraController> controller_;
    Chat chat_;
    bool compact_;
    ChatViewHooks hooks_;
    QPointer<EmojiPreferences> prefs_;
    QPointer<AvatarImages> images_;

    ChatWallpaper *wallpaper_ = nullptr;
    MessageListView *list_ = nullptr;
    QWidget *spinner_ = nullptr;
    QWidget *emptyCard_ = nullptr;
    QPointer<QWidget> secretCard_;
    QPointer<QWidget> picker_;
    QWidget *pickerBox_ = nullptr;
    ChatHeader *header_ = nullptr;
    PinnedBar *pinned_ = nullptr;
    QPushButton *latest_ = nullptr;
    Composer *composer_ = nullptr;
    GButton *jump_ = nullptr;
    conversation::ReceiptDebounce *receipts_ = nullptr;
    VoicePlaybacks *voices_ = nullptr;

    bool pickerOpen_ = false;
    bool appActive_ = true;
    bool atBottom_ = true;
    qreal composerHeight_ = kInitialComposerHeight;
    conversation::Tail tail_;
    // A viewport to hold once the list has laid out the new messages: position and extent before.
    std::optional<std::pair<qreal, qreal>> hold_;
    QString headerKey_;
};

} // namespace pevra
