#pragma once
// The conversation's scrolling and read-receipt rules, kept apart from the widgets so that
// they can be checked as plain values. Positions count from the bottom: 0 shows the newest
// message and the extent is the largest position.

#include "core/model/message_list.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace pevra::conversation {

inline constexpr qreal kAtBottomBelow = 70;
inline constexpr qreal kLoadOlderWithin = 180;
inline constexpr qreal kFollowWithin = 60;
inline constexpr int kReadDelayMs = 700;

[[nodiscard]] bool atBottom(qreal position);
// Near the top of what is loaded: time to ask for the next older page.
[[nodiscard]] bool shouldLoadOlder(qreal position, qreal extent);

// What the list looked like at the last notification.
struct Tail {
    int count = 0;
    QString key; // Message::key of the newest message; empty for an empty list
    static Tail of(const MessageList &messages);
};

// New messages arrived at the bottom while the reader is scrolled up: the viewport must be
// held still (messages added at the top by an older page need nothing, positions count from
// the bottom).
[[nodiscard]] bool keepsViewport(bool attached, const Tail &before, const Tail &now, qreal position);
// The position that shows the same messages once the extent grew from e0 to e1; none when it
// did not grow.
[[nodiscard]] std::optional<qreal> heldPosition(qreal p0, qreal e0, qreal e1);

// The newest message a read receipt may name: from somebody else, confirmed by the server and,
// for a secret message, decrypted on this device.
[[nodiscard]] std::optional<qint64> receiptTarget(const MessageList &messages, const QString &meId);

// Whether a receipt may be queued now, and whether a queued one may still go when it is due.
struct ReceiptGate {
    bool appActive = true;
    bool atBottom = true;
    bool secret = false;
    bool secretReady = false;
    [[nodiscard]] bool mayQueue() const { return appActive && atBottom && (!secret || secretReady); }
};
[[nodiscard]] bool mayFire(bool shown, bool appActive, bool atBottom,
                           const std::optional<QString> &selectedChatId, const QString &chatId);

// One pending receipt at most: every queue() cancels the pending one and, when the gate lets it,
// starts the delay again; when it runs out, fire() runs.
class ReceiptDebounce : public QObject {
    Q_OBJECT
public:
    explicit ReceiptDebounce(std::function<void()> fire, QObject *parent = nullptr);
    void queue(bool allowed);
    void cancel() { timer_.stop(); }
    [[nodiscard]] bool pending() const { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> fire_;
};

} // namespace pevra::conversation
