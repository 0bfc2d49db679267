/*
 * Turns scroll positions and message lists into decisions about loading, following and read
 * receipts. A Tail taken before a change is compared with one taken after it to choose whether the
 * view is held, and heldPosition then gives the new position. For receipts, receiptTarget picks
 * the message, while ReceiptDebounce delays the callback.
 */
#include "ui/conversation/conversation_scroll.h"

#include "core/model/readers.h"

#include <algorithm>

namespace pevra::conversation {

bool atBottom(qreal position) {
    return position < kAtBottomBelow;
}

bool shouldLoadOlder(qreal position, qreal extent) {
    // An extent of 0 asks for nothing. With an extent of 1000, loading starts above 820.
    return extent > 0 && position > extent - kLoadOlderWithin;
}

Tail Tail::of(const MessageList &messages) {
    Tail t;
    t.count = int(messages.size());
    if (!messages.isEmpty()) t.key = messages.last().key();
    return t;
}

bool keepsViewport(bool attached, const Tail &before, const Tail &now, qreal position) {
    // An older page raises the count but keeps the newest key; removing the newest message changes
    // the key but lowers the count. Neither passes both tests.
    return attached && now.key != before.key && now.count > before.count && position > kFollowWithin;
}

std::optional<qreal> heldPosition(qreal p0, qreal e0, qreal e1) {
    if (e1 <= e0) return std::nullopt;
    // From position 200, growth from 1000 to 1100 gives 300.
    return std::clamp(p0 + (e1 - e0), qreal(0), e1);
}

std::optional<qint64> receiptTarget(const MessageList &messages, const QString &meId) {
    for (auto it = messages.end(); it != messages.begin();) {
        --it;
        const Message &m = *it;
        if (m.id() <= 0 || m.senderId() == meId) continue;
        if (m.kind() == QLatin1String("secret") && !flag(m.raw().value(QStringLiteral("decrypted"))))
            continue;
        return m.id();
    }
    return std::nullopt;
}

bool mayFire(bool shown, bool appActive, bool atBottom, const std::optional<QString> &selectedChatId,
             const QString &chatId) {
    return shown && appActive && atBottom && selectedChatId && *selectedChatId == chatId;
}

ReceiptDebounce::ReceiptDebounce(std::function<void()> fire, QObject *parent)
    : QObject(parent), fire_(std::move(fire)) {
    timer_.setSingleShot(true);
    timer_.setInterval(kReadDelayMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (fire_) fire_();
    });
}

void ReceiptDebounce::queue(bool allowed) {
    // A disallowed call still drops the pending receipt.
    timer_.stop();
    if (allowed) timer_.start();
}

} // namespace pevra::conversation
