#pragma once
// The panel the composer opens to insert an emoji or send a sticker: an "Эмодзи" tab with the
// emoji browser and, outside secret chats, a "Стикеры" tab with the stickers of the installed
// packs. It sends nothing itself: picks go to the composer's callbacks.
//
//     auto *picker = new MessagePicker(controller, [](QString emoji) { /* insert at caret */ },
//                                      !chat.secret(), [](QString stickerId) -> QCoro::Task<void> {
//                                          /* send {"kind": "sticker", "sticker": id}, close */ });
//     picker->setFixedHeight(pickerHeight(window->height(), 0));

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedLayout;
class QVBoxLayout;

namespace pevra {

class PevraController;
class WebEmojiBrowser;

// 350 when the window's height less its covered bottom is at least 520, else 255.
[[nodiscard]] int pickerHeight(int windowHeight, int bottomInset);

class MessagePicker : public QWidget {
    Q_OBJECT
public:
    using StickerCallback = std::function<QCoro::Task<void>(QString stickerId)>;
    MessagePicker(PevraController *controller, std::function<void(QString)> onEmoji, bool allowStickers,
                  StickerCallback onSticker, QWidget *parent = nullptr);

    [[nodiscard]] bool stickerTabShown() const { return stickerTab_; }
    [[nodiscard]] bool sending() const { return sending_; }
    [[nodiscard]] const std::optional<QString> &selectedPack() const { return selectedPack_; }
    [[nodiscard]] WebEmojiBrowser *browser() const { return browser_; }
    void showEmojiTab();
    void showStickerTab();
    void selectPack(const QString &packId);
    // What a tap on a sticker cell does.
    void tapSticker(const QString &stickerId);

private:
    void rebuildStickers();
    void openManager();

    QPointer<PevraController> controller_;
    std::function<void(QString)> onEmoji_;
    bool allowStickers_;
    StickerCallback onSticker_;
    bool stickerTab_ = false;
    bool sending_ = false;
    std::optional<QString> selectedPack_;
    QWidget *emojiTabButton_ = nullptr;
    QWidget *stickerTabButton_ = nullptr;
    QStackedLayout *body_ = nullptr;
    QPointer<WebEmojiBrowser> browser_;
    QWidget *stickerPanel_ = nullptr;
};

} // namespace pevra
