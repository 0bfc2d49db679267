/*
 * Builds the bar above a conversation and works out the status line under the name. The
 * constructor picks one of two layouts and creates buttons only for actions that are set; the
 * labels stay blank until setChat fills them. The status is computed by chatStatus and handed to
 * setChat, so the header never refreshes it on its own. Clicks on the avatar or the name area
 * arrive through eventFilter and run the same profile action.
 */
#include "ui/conversation/chat_header.h"

#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/conversation/line_label.h"
#include "ui/conversation/round_button.h"
#include "ui/kit/design.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace pevra {

// Supplies the current time; the other overload takes it as an argument, so a caller can ask for
// the status at a chosen moment.
ChatStatus chatStatus(const Chat &chat, bool typing) {
    return chatStatus(chat, typing, QDateTime::currentMSecsSinceEpoch());
}

ChatStatus chatStatus(const Chat &chat, bool typing, qint64 nowMs) {
    const Person peer = chat.peer();
    ChatStatus s;
    // Set from the peer whichever text is chosen below, so the typing text takes the online colour
    // only when the peer is online.
    s.online = peer.online();
    const QJsonValue group = chat.raw().value(QStringLiteral("group"));
    // Typing wins over the member count, and a group object wins over the peer's last activity. A
    // group with a count of 5 reads "5 участников".
    if (typing)
        s.text = QStringLiteral("печатает…");
    else if (group.isObject())
        s.text = QString::number(number(group.toObject().value(QStringLiteral("count")))) +
                 QStringLiteral(" участников");
    else
        s.text = lastActivity(peer, nowMs, QTimeZone::systemTimeZone());
    return s;
}

namespace {
constexpr int kNameSize = 16;
constexpr int kStatusSize = 12;
constexpr int kWideAvatar = 44;
constexpr int kCompactAvatar = 44;
constexpr int kButton = 42;
} // namespace

ChatHeader::ChatHeader(bool compact, AvatarImages *images, HeaderActions actions, QWidget *parent)
    : QWidget(parent), compact_(compact), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("chat-header"));
    setFixedHeight(heightFor(compact));
    // These colours are read once and handed to the buttons; setChat and paintEvent look them up
    // again each time.
    const PevraColors c = PevraColors::of(parent ? parent : this);

    // The labels are created without a parent because their container depends on the layout. Each
    // branch below gives them one, and from then on Qt's object tree deletes them.
    name_ = new LineLabel(QString(), kNameSize, true);
    name_->setObjectName(QStringLiteral("header-name"));
    status_ = new LineLabel(QString(), kStatusSize, false);
    status_->setObjectName(QStringLiteral("header-status"));
    avatar_ = new Avatar(Person(), images, compact ? kCompactAvatar : kWideAvatar, false);
    avatar_->setObjectName(QStringLiteral("header-avatar"));
    if (actions_.profile) {
        avatar_->setCursor(Qt::PointingHandCursor);
        avatar_->installEventFilter(this);
    }

    auto *row = new QHBoxLayout(this);
    // Icon and object names are plain ASCII, but the tips are Cyrillic, so those must go through
    // fromUtf8. The lambda captures by reference and is used only while the constructor runs.
    auto button = [&](const char *icon, const char *tip, const char *name,
                      const std::function<void()> &action, bool glass) {
        GButton *b = glass ? roundGlassButton(QString::fromLatin1(icon), QString::fromUtf8(tip), action,
                                              kButton, c.text(), this)
                           : new GButton(QString::fromLatin1(icon), QString::fromUtf8(tip), action, false,
                                         kButton, c.text(), this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };

    if (compact) {
        // The vertical margins take 24 of the compact height of 76. The 52 left hold the pill of
        // 48, the avatar of 44 and the button of 42; raising one of these means checking the
        // others.
        row->setContentsMargins(10, 10, 10, 14);
        row->setSpacing(8);
        if (actions_.back)
            row->addWidget(button("back", "К чатам", "header-back", actions_.back, true), 0,
                           Qt::AlignVCenter);
        auto *pill = new Glass(22, 16, std::nullopt, this);
        pill->setObjectName(QStringLiteral("header-pill"));
        pill->setFixedHeight(48);
        auto *pv = new QVBoxLayout(pill);
        pv->setContentsMargins(16, 5, 16, 5);
        pv->setSpacing(0);
        name_->setParent(pill);
        status_->setParent(pill);
        pv->addWidget(name_);
        pv->addWidget(status_);
        // pill_ is the clickable name area in either layout, so eventFilter needs to compare just
        // one pointer.
        pill_ = pill;
        if (actions_.profile) {
            pill->setCursor(Qt::PointingHandCursor);
            pill->installEventFilter(this);
        }
        // The stretch of 1 gives the pill the spare width and keeps the avatar at the right edge.
        row->addWidget(pill, 1, Qt::AlignVCenter);
        avatar_->setParent(this);
        row->addWidget(avatar_, 0, Qt::AlignVCenter);
    } else {
        row->setContentsMargins(18, 12, 14, 12);
        row->setSpacing(6);
        avatar_->setParent(this);
        row->addWidget(avatar_, 0, Qt::AlignVCenter);
        row->addSpacing(6);
        auto *names = new QWidget(this);
        names->setObjectName(QStringLiteral("header-names"));
        auto *nv = new QVBoxLayout(names);
        nv->setContentsMargins(0, 0, 0, 0);
        nv->setSpacing(2);
        name_->setParent(names);
        status_->setParent(names);
        nv->addWidget(name_);
        nv->addWidget(status_);
        pill_ = names;
        if (actions_.profile) {
            names->setCursor(Qt::PointingHandCursor);
            names->installEventFilter(this);
        }
        // Takes the spare width, which pushes the buttons below to the right.
        row->addWidget(names, 1, Qt::AlignVCenter);
        // Calls, search, profile and close have buttons in the wide layout only, while back has
        // one only in the compact layout.
        if (actions_.audioCall)
            row->addWidget(button("phone", "Аудиозвонок", "header-audio", actions_.audioCall, false));
        if (actions_.videoCall)
            row->addWidget(button("video", "Видеозвонок", "header-video", actions_.videoCall, false));
        if (actions_.search)
            row->addWidget(button("search", "Поиск и медиа", "header-search", actions_.search, false));
        if (actions_.profile)
            row->addWidget(button("info", "Профиль", "header-profile", actions_.profile, false));
        if (actions_.close)
            row->addWidget(button("close", "Закрыть переписку", "header-close", actions_.close, false));
    }
}

void ChatHeader::setChat(const Chat &chat, const ChatStatus &status) {
    const Person peer = chat.peer();
    name_->setText(peer.name());
    status_->setText(status.text);
    // The colour is set on each call, so a peer who goes offline returns to the muted one.
    status_->setColor(status.online ? QColor::fromRgba(kOnlineStatus) : PevraColors::of(this).muted());
    avatar_->setPerson(peer);
}

bool ChatHeader::eventFilter(QObject *watched, QEvent *event) {
    if ((watched == avatar_ || watched == pill_) && event->type() == QEvent::MouseButtonRelease) {
        const auto *me = static_cast<QMouseEvent *>(event);
        // The queued call holds its own copy of the action and so does not rely on actions_. With
        // this as its context, Qt drops the call if the header is destroyed first. Other mouse
        // buttons go on to the base class.
        if (me->button() == Qt::LeftButton && actions_.profile) {
            // The action may replace this header; run it once the event is over.
            QMetaObject::invokeMethod(
                this, [action = actions_.profile] { action(); }, Qt::QueuedConnection);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatHeader::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const PevraColors c = PevraColors::of(this);
    if (compact_) {
        QLinearGradient g(0, 0, 0, height());
        QColor top = c.panel();
        // Both ends share the panel colour and differ only in alpha, so the header fades out
        // without changing hue. At half height the alpha is about 117.
        QColor bottom = top;
        top.setAlpha(235);
        bottom.setAlpha(0);
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillRect(rect(), g);
        return;
    }
    p.fillRect(rect(), c.panel());
    // A line one pixel high on the last row, at y 87 for a height of 88. It is drawn after the
    // panel fill, which would otherwise cover it.
    p.fillRect(QRect(0, height() - 1, width(), 1), c.line());
}

} // namespace pevra
