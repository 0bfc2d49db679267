/*
 * Shows one open chat by passing the controller's state to child widgets and turning their signals
 * into controller calls. A controller change enters changed(), which refreshes chat_ and may note
 * a viewport to hold; updateState() then feeds the header, pinned bar and list, picks the visible
 * body and ends in place(), which sets all geometry by hand. In return, the list's scrolling
 * maintains atBottom_, which gates read receipts on their way through queueRead() and fireRead().
 * Callbacks that may run late keep ids and guarded pointers and look the message up again, because
 * the controller's data can change in between.
 */
#include "ui/conversation/chat_view.h"
#include "ui/media/voice_playback.h"

#include "core/api/pevra_api.h"
#include "core/calls/pevra_calls.h"
#include "core/model/readers.h"
#include "ui/conversation/chat_header.h"
#include "ui/conversation/composer.h"
#include "ui/conversation/forward_dialog.h"
#include "ui/conversation/message_list_view.h"
#include "ui/conversation/message_menu.h"
#include "ui/conversation/pinned_bar.h"
#include "ui/conversation/round_button.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/layers.h"
#include "ui/kit/wallpaper.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace pevra {

namespace {

// Used both above and below the return button: place() adds it twice to the list's bottom inset,
// so the newest message shown does not touch the button.
constexpr int kLatestGap = 12;
constexpr int kJumpRight = 20;
constexpr int kJumpGap = 18;
constexpr int kJumpMs = 220;
constexpr int kSendScrollMs = 180;
constexpr int kCardPadding = 22;

// Whom the header's profile shows: the peer; a group's peer carries the group with it, so the
// profile offers no person's actions for it.
Person profileOf(const Chat &chat) {
    if (!chat.group()) return chat.peer();
    // The insertion works on a local JSON object, so the chat's own peer data keeps no group
    // entry; the Person built from it is a separate value for the profile hook.
    QJsonObject peer = chat.peer().raw();
    peer.insert(QStringLiteral("group"), chat.raw().value(QStringLiteral("group")));
    return Person(peer);
}

const QString kEmptyText = QStringLiteral("Здесь начинается ваша переписка.\nСкажите «Привет» 👋");

// The empty chat's glass card: centred lines in the muted colour, 1.8 line height.
class EmptyCard : public Glass {
public:
    explicit EmptyCard(QWidget *parent) : Glass(22, 18, std::nullopt, parent) {
        setObjectName(QStringLiteral("empty-card"));
        setAccessibleName(kEmptyText);
        // The font must be set before the card is measured, because lineHeight() reads the
        // widget's current font.
        QFont f = font();
        f.setPixelSize(15);
        setFont(f);
        const QFontMetrics fm(f);
        int w = 0;
        for (const QString &line : kEmptyText.split(u'\n'))
            w = std::max(w, fm.horizontalAdvance(line));
        // The width follows the wider of the two lines. The height is fixed for two lines: 15 px
        // times 1.8 gives 27 per line, so 54 + 44 - 6 = 92. A text with another number of lines
        // needs a different factor here, although painting already counts them.
        setFixedSize(w + 2 * kCardPadding + 8, int(lineHeight() * 2) + 2 * kCardPadding - 6);
    }
    [[nodiscard]] QString text() const { return kEmptyText; }

protected:
    void paintEvent(QPaintEvent *event) override {
        Glass::paintEvent(event);
        QPainter p(this);
        p.setPen(PevraColors::of(this).muted());
        const QStringList lines = kEmptyText.split(u'\n');
        const qreal lh = lineHeight();
        // Centres the block of lines as a whole: in a card 92 high, two lines of 27 leave 38, so
        // the first starts at 19 and the second at 46.
        const qreal top = (height() - lh * lines.size()) / 2;
        for (int i = 0; i < lines.size(); ++i)
            p.drawText(QRectF(0, top + i * lh, width(), lh), Qt::AlignCenter | Qt::TextSingleLine,
                       lines.at(i));
    }

private:
    [[nodiscard]] qreal lineHeight() const { return font().pixelSize() * 1.8; }
};

// The wide layout's picker: a panel-coloured box aligned right above the composer.
class PickerBox : public QWidget {
public:
    explicit PickerBox(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("picker-popup"));
        // The layout starts empty; togglePicker() adds the picker to it each time the pop-up opens
        // in the wide layout.
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(6, 6, 6, 6);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const PevraColors c = PevraColors::of(this);
        p.setPen(QPen(c.line(), 1));
        p.setBrush(c.panel());
        // The half-pixel inset puts the one-pixel border on pixel centres; on the bare rectangle
        // half of the stroke would fall outside the widget and be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
};

// A task that is finished at once, for callbacks that must return a task although the object they
// would have called is gone.
QCoro::Task<void> nothing() {
    co_return;
}

// Sends a sticker from the picker; the picker closes only when the controller accepted it.
QCoro::Task<void> sendSticker(QPointer<ChatView> view, QPointer<PevraController> controller, QString chatId,
                              QString sticker) {
    if (!controller) co_return;
    QJsonObject special;
    special.insert(QStringLiteral("kind"), QStringLiteral("sticker"));
    special.insert(QStringLiteral("sticker"), sticker);
    QCoro::Task<bool> task = controller->send(chatId, QString(), std::nullopt, special);
    const bool accepted = co_await std::move(task);
    // By now the view may be destroyed or the picker closed by hand. Without the pickerOpen() test
    // the toggle would open it again.
    if (accepted && view && view->pickerOpen()) view->togglePicker();
}

// Forwards the message as the controller holds it when the chat was picked; a message deleted
// meanwhile is not forwarded.
QCoro::Task<void> forwardCurrent(QPointer<PevraController> controller, QString chatId, qint64 messageId,
                                 Chat target) {
    if (!controller) co_return;
    const Message *m = controller->messagesFor(chatId).findId(messageId);
    if (!m) co_return;
    // Copied because the pointer refers to an entry of the controller's message list, which may
    // change while the forward is running.
    const Message message = *m;
    QCoro::Task<void> task = controller->forward(message, target);
    co_await std::move(task);
}

} // namespace

// Creates the children, connects them, and builds the header and fills in the state last.
// updateState() and place() use the header, list, composer and buttons without null checks, so a
// new child that they touch has to be created before those final calls.
ChatView::ChatView(PevraController *controller, const Chat &chat, bool compact, ChatViewHooks hooks,
                   EmojiPreferences *prefs, AvatarImages *images, QWidget *parent)
    : QWidget(parent), controller_(controller), chat_(chat), compact_(compact), hooks_(std::move(hooks)),
      prefs_(prefs), images_(images) {
    setObjectName(QStringLiteral("chat-view"));
    setFocusPolicy(Qt::ClickFocus);
    // Without a shared image cache the view makes one of its own as its child. The two callbacks
    // hold a guarded pointer to the API and return an empty URL or no headers once it is gone.
    if (!images_ && controller && controller->api()) {
        QPointer<PevraApi> api = controller->api();
        images_ = new AvatarImages(
            [api](const QString &id) { return api ? QUrl(api->mediaUrl(id)) : QUrl(); },
            [api] { return api ? api->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>{}; }, this);
    }

    // Bottom layer first.
    wallpaper_ = new ChatWallpaper(this);
    wallpaper_->setObjectName(QStringLiteral("chat-wallpaper"));

    list_ = new MessageListView(this);
    // The playbacks must exist before the next line, which hands them to the list's media
    // services.
    voices_ = makeVoicePlaybacks(controller, hooks_.media, this);
    list_->setMediaServices(chatMediaServices(controller, this, hooks_.media, voices_));
    spinner_ = new Spinner(36, this);
    spinner_->setObjectName(QStringLiteral("chat-spinner"));
    emptyCard_ = new EmptyCard(this);
    // Stays null for ordinary chats and without the hook, which is why updateState() and place()
    // test it, unlike the other children.
    if (chat_.secret() && hooks_.secretStatusCard && controller)
        secretCard_ = hooks_.secretStatusCard(chat_, this);

    pickerBox_ = new PickerBox(this);
    pickerBox_->hide();

    pinned_ = new PinnedBar(
        [this] {
            // Looked up at the moment of the tap, so the jump goes to the message pinned now and
            // not to the one pinned when the bar was built.
            const std::optional<Message> pin = pinnedHere();
            if (!pin || !controller_) return;
            safe(controller_->jumpToMessage(chat_, pin->id()));
        },
        this);
    pinned_->hide();

    latest_ = new QPushButton(QStringLiteral("К последним сообщениям"), this);
    latest_->setObjectName(QStringLiteral("return-to-latest"));
    latest_->setProperty("filled", true);
    latest_->setCursor(Qt::PointingHandCursor);
    latest_->setIcon(
        QIcon(QPixmap::fromImage(GIcon::image(QStringLiteral("down"), 18, Qt::white, 2.0, 2.0))));
    latest_->setIconSize(QSize(18, 18));
    connect(latest_, &QPushButton::clicked, this, [this] {
        if (controller_) safe(controller_->returnToLatest());
    });
    latest_->hide();

    ComposerHooks ch;
    // The composer's hook is set only when the view's own exists. Wrapping an empty function would
    // give the composer a callback that looks usable but throws when called.
    if (hooks_.chooseAttachment) ch.attach = [this] { hooks_.chooseAttachment(chat_); };
    if (hooks_.recordVoice) ch.recordVoice = [this] { hooks_.recordVoice(chat_); };
    ch.picker = bool(hooks_.messagePicker);
    composer_ = new Composer(controller, chat_, ch, this);
    connect(composer_, &Composer::sent, this, [this] {
        // Position 0 is the newest end of the list, here and for the jump button.
        if (list_->isVisible()) list_->animateTo(0, kSendScrollMs);
    });
    connect(composer_, &Composer::pickerToggled, this, &ChatView::togglePicker);
    new MeasureSize(composer_, [this](QSize size) {
        // place() itself resizes the composer, so a difference of half a pixel or less is ignored;
        // otherwise an unchanged height would start another round of layout.
        if (std::abs(size.height() - composerHeight_) > 0.5) {
            composerHeight_ = size.height();
            place();
        }
    });

    jump_ = roundGlassButton(
        QStringLiteral("down"), QStringLiteral("К последним сообщениям"),
        [this] { list_->animateTo(0, kJumpMs); }, kJumpButton, PevraColors::of(this).text(), this);
    jump_->setObjectName(QStringLiteral("jump-to-bottom"));
    jump_->hide();

    // Made before the list's signals are connected, because scrolled() leads to queueRead(), which
    // uses receipts_ unchecked.
    receipts_ = new conversation::ReceiptDebounce([this] { fireRead(); }, this);

    connect(list_, &MessageListView::scrolled, this, &ChatView::scrolled);
    connect(list_, &MessageListView::laidOut, this, &ChatView::laidOut);
    connect(list_, &MessageListView::loadOlderRequested, this, [this] {
        if (controller_) detach(controller_->loadOlder());
    });
    connect(list_, &MessageListView::menuRequested, this,
            [this](const Message &message, QPoint) { openMenu(message); });
    connect(list_, &MessageListView::replyQuoteTapped, this, [this](const Message &message) {
        if (controller_)
            safe(controller_->jumpToMessage(chat_, number(message.reply().value(QStringLiteral("id")))));
    });
    connect(list_, &MessageListView::reactionTapped, this,
            [this](const Message &message, const QString &emoji) {
                // The bubble's copy may be out of date, so the reaction goes to the message as the
                // controller holds it; if it is gone, the tap does nothing.
                const std::optional<Message> now = current(message.id());
                if (now && controller_) safe(controller_->react(*now, emoji));
            });
    connect(list_, &MessageListView::retryTapped, this, [this](const Message &message) {
        // The controller marks the outcome on the message; the button reports nothing.
        if (controller_) detach(controller_->retry(message.clientId()));
    });
    connect(list_, &MessageListView::swipeReply, this, [this](const Message &message) {
        // Secret chats take no replies by swipe. Ids below 1 are refused too, in line with
        // current(), which finds nothing for them.
        if (!chat_.secret() && message.id() >= 1) composer_->startReply(message);
    });

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setAppActive(state == Qt::ApplicationActive); });
    if (controller) connect(controller, &PevraController::changed, this, &ChatView::changed);

    buildHeader();
    // Recorded before the first change arrives, so that changed() compares with the messages the
    // view opened with and not with an empty tail.
    if (controller) tail_ = conversation::Tail::of(controller->messagesFor(chat_.id()));
    updateState();
    place();
}

ChatView::~ChatView() {
    // The receipt is cancelled first so that fireRead() is not called on a view that is being torn
    // down. The picker is deleted by hand because the compact layout requests it without a parent;
    // the guarded pointer is null if it has already gone.
    if (receipts_) receipts_->cancel();
    if (picker_) delete picker_.data();
}

QString ChatView::meId() const {
    return controller_ && controller_->me() ? controller_->me()->id() : QString();
}

bool ChatView::secretReady() const {
    // Without a controller or its secrets the answer is false, so secretBlocked() treats a secret
    // chat as blocked when in doubt.
    return controller_ && controller_->secrets() && controller_->secrets()->ready(chat_.id());
}

std::optional<Message> ChatView::current(qint64 messageId) const {
    // Returns a copy of the message as it is now, or nothing for an id of 0 or less, a missing
    // message or a missing controller. Callers rely on the last case: a result implies that
    // controller_ was there.
    if (!controller_ || messageId <= 0) return std::nullopt;
    if (const Message *m = controller_->messagesFor(chat_.id()).findId(messageId)) return *m;
    return std::nullopt;
}

std::optional<Message> ChatView::pinnedHere() const {
    if (!controller_) return std::nullopt;
    const auto it = controller_->pinned().constFind(chat_.id());
    if (it == controller_->pinned().cend()) return std::nullopt;
    return *it;
}

void ChatView::safe(QCoro::Task<void> &&task) {
    // The failure handler holds the controller and not the view, so an error is still reported
    // when the chat was closed while the task ran.
    const QPointer<PevraController> controller = controller_;
    detach(std::move(task), [controller](std::exception_ptr failure) {
        if (controller) controller->report(failure);
    });
}

void ChatView::buildHeader() {
    // Replaces the whole header, since its actions, layout and colours are given at construction.
    // The new one has neither chat nor geometry yet, so callers follow up with updateState() and
    // place().
    delete header_;
    HeaderActions a;
    const QPointer<ChatView> self(this);
    // Closing replaces this view; it runs once the tap is over.
    a.close = [self] {
        if (self && self->controller_)
            QMetaObject::invokeMethod(self->controller_, &PevraController::closeChat, Qt::QueuedConnection);
    };
    if (compact_) a.back = a.close;
    if (!hooks_.startCall && controller_) {
        if (auto *calls = qobject_cast<PevraCalls *>(controller_->calls())) {
            const QPointer<PevraCalls> service(calls);
            // The fallback is stored in hooks_, so later rebuilds of the header find it and skip
            // this block. If the call service has gone by the time of the tap, an empty task
            // stands in for the call.
            hooks_.startCall = [service](Chat chat, bool video) {
                return service ? service->start(std::move(chat), video) : nothing();
            };
        }
    }
    if (hooks_.startCall) {
        a.audioCall = [this] { safe(hooks_.startCall(chat_, false)); };
        a.videoCall = [this] { safe(hooks_.startCall(chat_, true)); };
    }
    if (!chat_.secret() && hooks_.showMessageSearch) a.search = [this] { hooks_.showMessageSearch(chat_); };
    if (chat_.secret()) {
        if (hooks_.showSecretSettings) a.profile = [this] { hooks_.showSecretSettings(chat_); };
    } else if (hooks_.onProfile) {
        a.profile = [this] { hooks_.onProfile(profileOf(chat_)); };
    }
    header_ = new ChatHeader(compact_, images_, a, this);
    headerKey_.clear();
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly, which matters for each rebuild after the first.
    header_->show();
}

void ChatView::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    // The picker lives in the composer's card in the compact layout and in the pop-up box in the
    // wide one. An open picker is therefore closed and made anew in the other host; closing does
    // not depend on compact_, so changing the flag beforehand does no harm.
    const bool wasOpen = pickerOpen_;
    if (wasOpen) togglePicker();
    buildHeader();
    updateState();
    if (wasOpen) togglePicker();
    place();
}

void ChatView::changed() {
    if (!controller_) return;
    // The chat's latest state: read and delivery marks of the peer, group, name.
    for (const Chat &c : controller_->chats()) {
        // If the chat is no longer in the controller's list, the loop finds nothing and the view
        // keeps its last known copy.
        if (c.id() == chat_.id()) {
            chat_ = c;
            break;
        }
    }
    const MessageList &messages = controller_->messagesFor(chat_.id());
    const conversation::Tail now = conversation::Tail::of(messages);
    // Position and extent must be read before updateState() gives the list the new messages;
    // afterwards the old values would be lost. laidOut() uses them once the new extent is known.
    if (conversation::keepsViewport(list_->isVisible(), tail_, now, list_->position()))
        hold_ = std::make_pair(list_->position(), list_->extent());
    updateState();
    // Replaced only after the comparison above, so that the next change is measured against the
    // messages shown by this one.
    tail_ = now;
    queueRead();
}

void ChatView::updateState() {
    // Rewrites all visible state from the controller instead of tracking differences, so it can be
    // called repeatedly and after the header has been rebuilt.
    if (!controller_) return;
    const bool blocked = secretBlocked();
    const MessageList &messages = controller_->messagesFor(chat_.id());
    const bool empty = messages.isEmpty();

    // Header.
    const ChatStatus status = chatStatus(chat_, controller_->isTyping(chat_.id()));
    header_->setChat(chat_, status);

    // Pinned bar.
    const std::optional<Message> pin = pinnedHere();
    pinned_->setVisible(bool(pin));
    if (pin) pinned_->setMessage(*pin);

    // The list and its context.
    MessageListContext context;
    context.meId = meId();
    context.chat = chat_;
    context.compact = compact_;
    context.highlightId = controller_->historyAnchor();
    context.prefs = prefs_;
    context.controller = controller_;
    list_->setContext(context);
    list_->setMessages(messages, controller_->hasMore(), controller_->loadingOlder());
    // A voice message's player lives while its message is in the list, wherever it is scrolled.
    if (voices_ && voices_->size() > 0) {
        // Gathers the keys of listed messages that already have a player; players of messages no
        // longer in the list are then dropped by retainOnly().
        QSet<QString> keys;
        for (const Message &m : messages) {
            if (voices_->holds(m.key())) keys.insert(m.key());
        }
        voices_->retainOnly(keys);
    }

    // Body.
    const bool loading = controller_->loadingMessages() && empty;
    // At most one body part is visible. A blocked secret chat comes first, then loading, then the
    // empty card, and the list is shown when none of these applies.
    if (secretCard_) secretCard_->setVisible(blocked);
    spinner_->setVisible(!blocked && loading);
    emptyCard_->setVisible(!blocked && !loading && empty);
    list_->setVisible(!blocked && !loading && !empty);

    wallpaper_->setVisible(!compact_);
    latest_->setVisible(controller_->historyAnchor().has_value());
    composer_->setVisible(!blocked);
    jump_->setVisible(!atBottom_ && !chat_.secret() && list_->isVisible());
    // Showing or hiding the pinned bar, the composer or the return button changes the insets, so
    // the geometry is worked out again at the end.
    place();
}

void ChatView::scrolled(qreal position, qreal extent) {
    // A hidden list may still report positions, for example while the spinner is up; these must
    // not change atBottom_, on which receipts depend.
    if (!list_->isVisible()) return;
    const bool bottom = conversation::atBottom(position);
    // Scrolling reports come often, so the button and the full layout are touched only when the
    // bottom is reached or left.
    if (bottom != atBottom_) {
        atBottom_ = bottom;
        jump_->setVisible(!atBottom_ && !chat_.secret());
        place();
    }
    if (conversation::shouldLoadOlder(position, extent) && controller_) detach(controller_->loadOlder());
    queueRead();
}

void ChatView::laidOut(qreal, qreal extent) {
    if (!hold_) return;
    const auto [p0, e0] = *hold_;
    // The hold serves one layout and is cleared even if the view turns out to be hidden. Clearing
    // it before jumpTo() also means that a layout caused by the jump would find nothing left to
    // hold.
    hold_.reset();
    if (!isVisible() || !list_->isVisible()) return;
    if (const std::optional<qreal> p = conversation::heldPosition(p0, e0, extent)) list_->jumpTo(*p);
}

void ChatView::queueRead() {
    conversation::ReceiptGate gate;
    gate.appActive = appActive_;
    gate.atBottom = atBottom_;
    gate.secret = chat_.secret();
    // Readiness is asked only for a secret chat; for an ordinary one the field is false and the
    // secret flag tells the gate so.
    gate.secretReady = gate.secret && secretReady();
    receipts_->queue(gate.mayQueue());
}

void ChatView::fireRead() {
    if (!controller_) return;
    const std::optional<Chat> &selected = controller_->selected();
    const std::optional<QString> selectedId =
        selected ? std::optional<QString>(selected->id()) : std::nullopt;
    // The conditions are checked again because time has passed since the receipt was queued: the
    // user may have scrolled up, left the application or selected another chat, and the messages
    // would then be marked read unseen.
    if (!conversation::mayFire(isVisible(), appActive_, atBottom_, selectedId, chat_.id())) return;
    const std::optional<qint64> target =
        conversation::receiptTarget(controller_->messagesFor(chat_.id()), meId());
    if (target) detach(controller_->markRead(chat_.id(), *target));
}

void ChatView::setAppActive(bool active) {
    appActive_ = active;
    // Coming back to the foreground queues a receipt for messages that arrived while the
    // application was away, since no scroll or change need follow.
    if (active) queueRead();
}

bool ChatView::back() {
    if (!compact_) return false;
    if (pickerOpen_) {
        togglePicker();
        return true;
    }
    // Queued for the same reason as the header's close action: the key or mouse handler that
    // called back() is still running on this view.
    if (controller_)
        QMetaObject::invokeMethod(controller_, &PevraController::closeChat, Qt::QueuedConnection);
    return true;
}

void ChatView::togglePicker() {
    // Without a picker hook nothing can be opened, but an open picker can still be closed.
    if (!pickerOpen_ && !hooks_.messagePicker) return;
    pickerOpen_ = !pickerOpen_;
    if (!pickerOpen_) {
        // The composer lets go of the picker before it is deleted. In the wide layout the composer
        // has none, and the call merely keeps its card hidden.
        composer_->setPicker(nullptr);
        delete picker_.data();
        pickerBox_->hide();
        place();
        return;
    }
    const QPointer<ChatView> self(this);
    const QPointer<PevraController> controller = controller_;
    // The chat id is fixed when the picker opens, so a sticker goes to the chat for which it was
    // opened.
    const QString chatId = chat_.id();
    auto onEmoji = [self](const QString &glyph) {
        if (self) self->composer_->insertGlyph(glyph);
    };
    auto onSticker = [self, controller, chatId](QString sticker) -> QCoro::Task<void> {
        return sendSticker(self, controller, chatId, std::move(sticker));
    };
    if (compact_) {
        // The on-screen keyboard gives way to the picker.
        composer_->input()->clearFocus();
        // Made without a parent because setPicker() takes it into the composer's card. The second
        // argument turns stickers off in secret chats.
        picker_ = hooks_.messagePicker(onEmoji, !chat_.secret(), onSticker, nullptr);
        composer_->setPicker(picker_);
    } else {
        picker_ = hooks_.messagePicker(onEmoji, !chat_.secret(), onSticker, pickerBox_);
        if (picker_) pickerBox_->layout()->addWidget(picker_);
        pickerBox_->show();
    }
    place();
}

void ChatView::openMenu(const Message &message) {
    if (!menu::hasMenu(message) || !controller_) return;
    const std::optional<Message> now = current(message.id());
    // The bubble's copy was checked first as a cheap way out; the entries are then built from the
    // current message, which may have lost its menu since it was drawn.
    if (!now || !menu::hasMenu(*now)) return;
    const QPointer<ChatView> self(this);
    const qint64 id = now->id();
    openMessageMenu(this, menu::entries(*now, chat_, meId(), pinnedHere()), prefs_,
                    [self, id](const QString &choice) {
                        if (self) self->perform(choice, id);
                    });
}

void ChatView::perform(const QString &choice, qint64 messageId) {
    if (!controller_) return;
    // The event stream may have replaced or deleted the message while the sheet was open.
    const std::optional<Message> message = current(messageId);
    if (!message) return;
    const QPointer<ChatView> self(this);
    if (choice.startsWith(menu::kReactPrefix)) {
        // The choice is the prefix followed directly by the emoji, so what remains after cutting
        // the prefix is the reaction itself.
        safe(controller_->react(*message, choice.mid(menu::kReactPrefix.size())));
    } else if (choice == QLatin1String("pin")) {
        const std::optional<Message> pin = pinnedHere();
        // One entry serves both ways: if this message is the pinned one, an empty id is sent and
        // the pin is removed; otherwise its id becomes the new pin.
        const bool unpin = menu::pinnedHere(*message, pin);
        safe(controller_->pinMessage(chat_.id(), unpin ? std::nullopt : std::optional<qint64>(messageId)));
    } else if (choice == QLatin1String("reply")) {
        composer_->startReply(*message);
    } else if (choice == QLatin1String("edit")) {
        // Checked again on the current message, because it may have changed between the opening of
        // the menu and the choice.
        if (menu::mayEdit(*message, meId())) composer_->startEdit(*message);
    } else if (choice == QLatin1String("copy")) {
        QGuiApplication::clipboard()->setText(message->body());
    } else if (choice == QLatin1String("forward")) {
        const QPointer<PevraController> controller = controller_;
        const QString chatId = chat_.id();
        // The dialog's handlers capture the controller and ids but not the view, and
        // forwardCurrent() fetches the message only once a target has been picked.
        new ForwardDialog(
            this, forwardTargets(controller_->chats()),
            [controller, chatId, messageId](Chat target) {
                return controller ? forwardCurrent(controller, chatId, messageId, target) : nothing();
            },
            [controller](std::exception_ptr failure) {
                if (controller) controller->report(failure);
            });
    } else if (choice == QLatin1String("delete")) {
        const bool mine = menu::mine(*message, meId());
        new DeleteDialog(this, mine, [self, messageId](bool yes, bool everyone) {
            // The view can be gone by the time the question is answered, so self is tested before
            // anything else. After that, a message returned by current() shows that the controller
            // still exists.
            if (!yes || !self) return;
            const std::optional<Message> now = self->current(messageId);
            if (!now) return;
            // Only the own message can go for both.
            self->safe(self->controller_->deleteMessage(*now, everyone && menu::mine(*now, self->meId())));
        });
    }
}

void ChatView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

// The view has no layout manager, so a child's request for a new layout takes effect only through
// the call to place() here.
bool ChatView::event(QEvent *event) {
    // The composer's content changed its preferred height (banner, lines, picker).
    if (event->type() == QEvent::LayoutRequest) place();
    return QWidget::event(event);
}

void ChatView::keyPressEvent(QKeyEvent *event) {
    // In the wide layout back() returns false, and the key goes on to the base class instead of
    // being swallowed.
    if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && back()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ChatView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::BackButton && back()) {
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ChatView::changeEvent(QEvent *event) {
    // header_ is null until the constructor has built it, and jump_ is created earlier, so testing
    // header_ covers both.
    QWidget::changeEvent(event);
    // A new look: the parts that hold colours of their own take the new ones.
    if (event->type() == QEvent::PaletteChange && header_) {
        buildHeader();
        styleRoundGlassButton(jump_, PevraColors::of(this).text());
        updateState();
    }
}

void ChatView::place() {
    const int w = width();
    const int h = height();
    wallpaper_->setGeometry(rect());
    wallpaper_->lower();

    const int headerH = ChatHeader::heightFor(compact_);
    header_->setGeometry(0, 0, w, headerH);
    int top = headerH;
    // isVisibleTo() tells whether the part would show together with the view. isVisible() would be
    // false for every child before the window appears, and the first layout would leave them out.
    if (pinned_->isVisibleTo(this)) {
        pinned_->setGeometry(0, headerH, w, PinnedBar::kHeight);
        top += PinnedBar::kHeight;
    }

    int composerH = 0;
    if (composer_->isVisibleTo(this)) {
        const int hint =
            composer_->hasHeightForWidth() ? composer_->heightForWidth(w) : composer_->sizeHint().height();
        const int ch = std::max(hint, composer_->minimumSizeHint().height());
        composer_->setGeometry(0, h - ch, w, ch);
        // The insets use the last measured height, 82 until the first measurement, while ch sizes
        // the widget. If the two differ, the size callback from the constructor stores the new
        // height and runs place() again.
        composerH = int(std::lround(composerHeight_));
    }

    // In history the newest message shown (the one jumped to) rests above the return button.
    int bottomInset = composerH;
    if (latest_->isVisibleTo(this)) bottomInset += kLatestGap + latest_->sizeHint().height() + kLatestGap;
    // The list fills the whole view and the insets keep its ends clear of the bars, so messages
    // can scroll beneath the header and composer. With a composer of 82 and a return button of 40,
    // the bottom inset is 82 + 12 + 40 + 12 = 146.
    list_->setGeometry(rect());
    list_->setInsets(top, bottomInset);
    spinner_->move((w - spinner_->width()) / 2, (h - spinner_->height()) / 2);
    emptyCard_->move((w - emptyCard_->width()) / 2, (h - emptyCard_->height()) / 2);
    if (secretCard_) {
        const QSize s = secretCard_->sizeHint().boundedTo(size());
        secretCard_->setGeometry((w - s.width()) / 2, (h - s.height()) / 2, s.width(), s.height());
    }

    if (pickerBox_->isVisibleTo(this)) {
        const int pw = std::min(kPickerMaxWidth, w - 24);
        // With a view 500 high, a top of 60 and a composer of 82, 342 remain, less than the
        // preferred 360, so the box starts at 68, 8 below the top bars. In a very low window the
        // result can be negative, hence the clamp to 0 below.
        const int ph = std::min(kPickerHeight, h - top - composerH - 16);
        pickerBox_->setGeometry(w - pw - 12, h - composerH - ph - 8, pw, std::max(0, ph));
    }

    if (latest_->isVisibleTo(this)) {
        const QSize s = latest_->sizeHint();
        latest_->setGeometry((w - s.width()) / 2, h - composerH - kLatestGap - s.height(), s.width(),
                             s.height());
    }
    jump_->move(w - kJumpRight - jump_->width(), h - composerH - kJumpGap - jump_->height());

    // From the bottom layer up.
    list_->stackUnder(header_);
    // Every raise() puts its widget above those raised before, so the order of these calls is the
    // stacking order. The composer must end up over the list, as its background fades out the
    // messages beneath it.
    pickerBox_->raise();
    header_->raise();
    pinned_->raise();
    latest_->raise();
    composer_->raise();
    jump_->raise();
}

} // namespace pevra
