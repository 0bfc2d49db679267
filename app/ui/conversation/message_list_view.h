#pragma once
// The conversation's message list: one painted, virtualised view. Each message keeps a cached
// layout (width-independent measures once per content change, height once per width); item
// tops live in a vector and the visible range is found by binary search, so only what is in
// view is laid out, painted and hit-tested. The newest message is at the bottom; the scroll
// position counts from the bottom and is kept when the list changes, so older pages added at
// the top never move the viewport.

#include "core/model/chat.h"
#include "core/model/message.h"
#include "core/model/message_list.h"
#include "ui/media/media_preview.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <optional>

namespace pevra {

class EmojiPreferences;
class PevraController;

// What the bubbles need besides the messages.
struct MessageListContext {
    QString meId;                      // the signed-in user; empty when signed out
    Chat chat;                         // peer read/delivered marks, group, secret
    bool compact = false;              // one-column layout of the home window
    std::optional<qint64> highlightId; // the message jumped to (history mode)
    EmojiPreferences *prefs = nullptr;
    // Draws sticker messages with their art; without it they keep a neutral placeholder.
    PevraController *controller = nullptr;
};

class MessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit MessageListView(QWidget *parent = nullptr);
    ~MessageListView() override;

    void setContext(const MessageListContext &context);
    // Pictures, players and what taps on media parts do; without them media keep a placeholder.
    void setMediaServices(MediaPreviewServices services);
    // The messages oldest first, as the controller holds them. With hasMore the list ends at the
    // top with one more item: a spinner while loadingOlder, else the "Предыдущие сообщения" button.
    void setMessages(const MessageList &messages, bool hasMore, bool loadingOlder);
    // Space kept clear at the top (header, pinned bar) and at the bottom (composer).
    void setInsets(int top, int bottom);

    // Position counted from the bottom: 0 shows the newest message; extent is the largest.
    [[nodiscard]] qreal position() const;
    [[nodiscard]] qreal extent() const;
    void jumpTo(qreal position);
    // Eases out (cubic) to the position.
    void animateTo(qreal position, int milliseconds);

    [[nodiscard]] int messageCount() const;
    // Where the bubble of the message with this Message::key is, in viewport coordinates; none
    // when it is not laid out in view.
    [[nodiscard]] std::optional<QRect> bubbleRect(const QString &key) const;

    // Where the sticker or media part of that message's bubble is, in viewport coordinates.
    [[nodiscard]] std::optional<QRectF> mediaRect(const QString &key) const;

    // The date shown above the message with this key; empty for none or when not laid out.
    [[nodiscard]] QString separatorLabel(const QString &key) const;

    // The selected part of a bubble's text (wide layout), emoji as their characters.
    [[nodiscard]] QString selectedText() const;
    void copySelection() const;
    // Messages whose bubbles are measured and kept, and the memory those caches hold.
    [[nodiscard]] int laidOutCount() const;
    // How many bubbles were measured since the view was made (unchanged messages are not again).
    [[nodiscard]] int measureCount() const;
    [[nodiscard]] qsizetype layoutCacheBytes() const;
    // Of those, the per-message records (heights, tops) that every message has.
    [[nodiscard]] qsizetype rowRecordBytes() const;

signals:
    // Every change of the position or the extent.
    void scrolled(qreal position, qreal extent);
    // After a layout pass that changed the extent (new messages, a new width).
    void laidOut(qreal position, qreal extent);
    void loadOlderRequested();
    // Long press or right click on a bubble; the conversation decides whether a menu opens.
    void menuRequested(const pevra::Message &message, QPoint globalPos);
    void replyQuoteTapped(const pevra::Message &message);
    void reactionTapped(const pevra::Message &message, const QString &emoji);
    void retryTapped(const pevra::Message &message);
    // Compact layout: a rightward drag of 54 or more over a bubble of a confirmed message.
    void swipeReply(const pevra::Message &message);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace pevra
