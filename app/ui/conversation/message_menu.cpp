/*
 * Decides what a message's menu offers and builds the bottom sheet that shows it. The functions in
 * the menu namespace only read the message, the chat and the pinned message; entries joins their
 * answers into rows but does not ask hasMenu, so that check belongs before it. openMessageMenu
 * stacks a drag handle and the quick reactions above those rows. Both reach the sheet through one
 * shared, guarded pointer, and a reaction leaves through the same callback as a row.
 */
#include "ui/conversation/message_menu.h"

#include "core/model/readers.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <optional>

namespace pevra {

namespace menu {

bool hasMenu(const Message &message) {
    return message.id() > 0 && message.kind() != QLatin1String("secret");
}

// The empty check comes first so that a signed-out user owns nothing, not even a message whose
// sender is empty too.
bool mine(const Message &message, const QString &meId) {
    return !meId.isEmpty() && message.senderId() == meId;
}

bool mayPin(const Chat &chat) {
    const QJsonValue group = chat.raw().value(QStringLiteral("group"));
    // Only a JSON object counts as a group: a missing or null value means a personal chat, where
    // pinning is allowed.
    if (!group.isObject()) return true;
    const QString role = text(group.toObject().value(QStringLiteral("role")));
    return role == QLatin1String("owner") || role == QLatin1String("admin");
}

bool pinnedHere(const Message &message, const std::optional<Message> &pinned) {
    // The optional is tested before it is read, so a chat with nothing pinned gives false.
    return pinned && pinned->id() == message.id();
}

bool mayEdit(const Message &message, const QString &meId) {
    return mine(message, meId) && message.kind() == QLatin1String("text");
}

// The order here is the order on the sheet. In each row the first string is the choice reported
// back and the second the icon, which differ for "edit" with its "compose" icon.
QList<BottomSheet::Row> entries(const Message &message, const Chat &chat, const QString &meId,
                                const std::optional<Message> &pinned) {
    QList<BottomSheet::Row> rows;
    rows.append({QStringLiteral("reply"), QStringLiteral("reply"), QStringLiteral("Ответить")});
    rows.append({QStringLiteral("copy"), QStringLiteral("copy"), QStringLiteral("Копировать")});
    if (mayPin(chat)) {
        // Pinning and unpinning report the same "pin" choice and differ only in label, so whoever
        // receives it has to work out the direction again.
        rows.append({QStringLiteral("pin"), QStringLiteral("pin"),
                     pinnedHere(message, pinned) ? QStringLiteral("Открепить сообщение")
                                                 : QStringLiteral("Закрепить сообщение")});
    }
    rows.append({QStringLiteral("forward"), QStringLiteral("forward"), QStringLiteral("Переслать")});
    if (mayEdit(message, meId))
        rows.append({QStringLiteral("edit"), QStringLiteral("compose"), QStringLiteral("Редактировать")});
    rows.append({QStringLiteral("delete"), QStringLiteral("delete"), QStringLiteral("Удалить")});
    return rows;
}

} // namespace menu

namespace {
constexpr int kReactionSize = 28;
constexpr int kReactionPad = 8;
constexpr int kRowSide = 20;
constexpr int kHandleHeight = 16;
constexpr QSizeF kHandleBar(36, 4);
// How far the handle is pulled down before the sheet goes.
constexpr int kHandleDismissPull = 40;

// The bar at the top of the sheet; pulling it down dismisses the sheet.
class SheetHandle : public QWidget {
public:
    SheetHandle(std::function<void()> onPulledDown, QWidget *parent)
        : QWidget(parent), onPulledDown_(std::move(onPulledDown)) {
        setObjectName(QStringLiteral("sheet-handle"));
        setFixedHeight(kHandleHeight);
        setCursor(Qt::OpenHandCursor);
        setAccessibleName(QStringLiteral("Закрыть"));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor bar = PevraColors::of(this).muted();
        bar.setAlphaF(0.5f);
        p.setBrush(bar);
        const QRectF r(QPointF((width() - kHandleBar.width()) / 2, (height() - kHandleBar.height()) / 2), kHandleBar);
        p.drawRoundedRect(r, kHandleBar.height() / 2, kHandleBar.height() / 2);
    }
    void mousePressEvent(QMouseEvent *event) override {
        // Global coordinates keep the pull measurable even if the handle itself moves during the
        // drag.
        if (event->button() == Qt::LeftButton) pressY_ = event->globalPosition().y();
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() != Qt::LeftButton || !pressY_) return;
        // Only the release decides: pressed at y 300 and let go at 345, the pull is 45 and passes
        // 40, while 330 gives 30 and the sheet stays. An upward drag is negative and does nothing.
        const qreal pulled = event->globalPosition().y() - *pressY_;
        // Cleared before the callback runs, because dismissing the sheet may take this handle with
        // it.
        pressY_.reset();
        if (pulled >= kHandleDismissPull && onPulledDown_) onPulledDown_();
    }

private:
    std::function<void()> onPulledDown_;
    // Set between a left press and its release; empty otherwise, which makes a release without a
    // press do nothing.
    std::optional<qreal> pressY_;
};

// One quick reaction: the emoji picture with room around it, tappable.
class ReactionCell : public QWidget {
public:
    ReactionCell(const QString &emoji, EmojiPreferences *prefs, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(emoji);
        auto *l = new QHBoxLayout(this);
        l->setContentsMargins(kReactionPad, kReactionPad, kReactionPad, kReactionPad);
        auto *image = new WebEmojiImage(emoji, prefs, kReactionSize, false, this);
        // Mouse events pass through the picture to the cell, whose release handler makes the tap.
        image->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->addWidget(image);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // Letting go outside the cell cancels the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};
} // namespace

QuickReactions::QuickReactions(EmojiPreferences *prefs, std::function<void(QString)> onPick, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("quick-reactions"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kRowSide, 4, kRowSide, 6);
    row->setSpacing(0);
    for (int i = 0; i < menu::kQuickReactions.size(); ++i) {
        const QString emoji = menu::kQuickReactions.at(i);
        auto *cell = new ReactionCell(
            emoji, prefs, [onPick, emoji] { onPick(emoji); }, this);
        cell->setObjectName(QStringLiteral("reaction-%1").arg(i));
        // A stretch goes between neighbours but not at the ends: seven cells get six equal gaps,
        // and the outer two stay at the side margins.
        if (i > 0) row->addStretch(1);
        row->addWidget(cell);
    }
}

BottomSheet *openMessageMenu(QWidget *anchor, const QList<BottomSheet::Row> &rows, EmojiPreferences *prefs,
                             std::function<void(QString)> onChoice) {
    // The reactions finish the sheet themselves, which exists only after its top widget.
    auto sheetRef = std::make_shared<QPointer<BottomSheet>>();
    auto *top = new QWidget;
    auto *column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The lambdas share sheetRef, which is still null here and is filled once the sheet exists. It
    // turns null again if the sheet is destroyed, and then a late pull or tap does nothing.
    column->addWidget(new SheetHandle([sheetRef] {
        if (*sheetRef) (*sheetRef)->dismiss();
    }, top));
    column->addWidget(new QuickReactions(prefs, [sheetRef](const QString &emoji) {
        // The prefix tells a reaction from a row's choice: a tap on 🔥 arrives as "react:🔥".
        if (*sheetRef) (*sheetRef)->choose(menu::kReactPrefix + emoji);
    }, top));
    auto *sheet = new BottomSheet(anchor, rows, std::move(onChoice), top);
    sheet->setObjectName(QStringLiteral("message-menu"));
    *sheetRef = sheet;
    // Taking a new parent hid the top.
    top->show();
    return sheet;
}

} // namespace pevra
