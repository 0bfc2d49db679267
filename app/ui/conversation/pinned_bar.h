#pragma once
// The strip under the header with the chat's pinned message; a tap jumps to it.

#include "core/model/message.h"

#include <QWidget>

#include <functional>

namespace pevra {

// The pinned message's line: its body, or the kind's preview when the body is empty.
[[nodiscard]] QString pinnedText(const Message &message);

class PinnedBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 42;
    explicit PinnedBar(std::function<void()> onTap, QWidget *parent = nullptr);
    void setMessage(const Message &message);
    [[nodiscard]] const Message &message() const { return message_; }
    [[nodiscard]] QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    std::function<void()> onTap_;
    Message message_;
    QString text_;
};

} // namespace pevra
