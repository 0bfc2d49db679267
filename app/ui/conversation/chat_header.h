#pragma once
// The conversation's header: compact (back, name pill, avatar over a fading gradient) or wide
// (a bar with avatar, name and status, and the call, search, profile and close buttons).

#include "core/model/chat.h"

#include <QWidget>

#include <functional>

namespace pevra {

class AvatarImages;
class Avatar;
class GButton;
class LineLabel;

// The line under the name.
struct ChatStatus {
    QString text;
    bool online = false; // drawn green
    friend bool operator==(const ChatStatus &, const ChatStatus &) = default;
};
inline constexpr QRgb kOnlineStatus = 0xFF61DF98;
[[nodiscard]] ChatStatus chatStatus(const Chat &chat, bool typing);
[[nodiscard]] ChatStatus chatStatus(const Chat &chat, bool typing, qint64 nowMs);

// What the header's buttons do; an empty action hides its button (and makes the name and
// avatar inert for the profile).
struct HeaderActions {
    std::function<void()> back;
    std::function<void()> audioCall;
    std::function<void()> videoCall;
    std::function<void()> search;
    std::function<void()> profile;
    std::function<void()> close;
};

class ChatHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCompactHeight = 76;
    static constexpr int kWideHeight = 88;

    ChatHeader(bool compact, AvatarImages *images, HeaderActions actions, QWidget *parent = nullptr);
    [[nodiscard]] static int heightFor(bool compact) { return compact ? kCompactHeight : kWideHeight; }
    [[nodiscard]] bool compact() const { return compact_; }
    void setChat(const Chat &chat, const ChatStatus &status);

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool compact_;
    HeaderActions actions_;
    Avatar *avatar_ = nullptr;
    LineLabel *name_ = nullptr;
    LineLabel *status_ = nullptr;
    QWidget *pill_ = nullptr;
};

} // namespace pevra
