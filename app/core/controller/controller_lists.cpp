// The chat list and the message windows: refreshes, selection, older pages, history mode, read
// receipts and the secret-message expiry.

#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"
#include "core/controller/controller_internal.h"
#include "core/controller/newest_page.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"

#include <QPointer>

#include <algorithm>

namespace pevra {

using namespace controller_detail;

namespace {

QString messagesPath(const QString &chatId) {
    return QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/messages");
}

QList<Message> sentMessages(const QJsonValue &value) {
    QList<Message> out;
    const QList<QJsonObject> list = objects(value);
    out.reserve(list.size());
    for (const QJsonObject &o : list) {
        out.append(Message(o, Delivery::Sent));
    }
    return out;
}

const MessageList &emptyMessages() {
    // Static because callers receive a reference, which has to outlive this call.
    static const MessageList empty;
    return empty;
}

} // namespace

// The history window comes before the selected chat's newest messages. The reference leads to the
// live list, which later events change, so do not keep it across a wait.
const MessageList &PevraController::messages() const {
    if (historyAnchor_) {
        return historyMessages_;
    }
    if (selected_) {
        return messagesFor(selected_->id());
    }
    return emptyMessages();
}

bool PevraController::hasMore() const {
    if (historyAnchor_) {
        return historyHasMore_;
    }
    // Until a first page has set the flag there is nothing older to ask for, so loadOlder()
    // returns at once.
    return selected_ ? chatHasMore_.value(selected_->id(), false) : false;
}

// Both older-page loaders use this one set, so the answer holds in history mode as well.
bool PevraController::loadingOlder() const {
    return selected_ && loadingOlderChats_.contains(selected_->id());
}

const MessageList &PevraController::messagesFor(const QString &chatId) const {
    // History replaces the list of the selected chat only; other chats still give their newest
    // messages.
    if (historyAnchor_ && selected_ && selected_->id() == chatId) {
        return historyMessages_;
    }
    const auto it = chatMessages_.constFind(chatId);
    return it == chatMessages_.cend() ? emptyMessages() : *it;
}

// Creates an empty list for an unknown chat. Code that only reads or removes should use find()
// instead.
MessageList &PevraController::_list(const QString &chatId) {
    return chatMessages_[chatId];
}

// The pointer leads into chats_ and is valid only until that list is replaced, so copy the chat
// before any wait. Null means the chat is not in the list.
const Chat *PevraController::_findChat(const QString &chatId) const {
    const auto it = std::find_if(chats_.cbegin(), chats_.cend(),
                                 [&chatId](const Chat &c) { return c.id() == chatId; });
    return it == chats_.cend() ? nullptr : &*it;
}

void PevraController::_leaveHistory() {
    historyAnchor_.reset();
    historyMessages_.clear();
    historyHasMore_ = false;
}

// At most one fetch runs at a time. If B and C call while a fetch for A is running, both wait on
// the same completion, and one further fetch serves them together.
QCoro::Task<void> PevraController::refreshChats() {
    if (!me_) {
        co_return;
    }
    if (refreshingChats_) {
        // Wait for the run after the one under way, so the caller acts on a list fetched after
        // its call.
        refreshAgain_ = true;
        if (!refreshWaiters_) {
            refreshWaiters_ = std::make_shared<Completion>();
        }
        co_await finished(refreshWaiters_);
        co_return;
    }
    co_await _refreshChatsOnce();
}

QCoro::Task<void> PevraController::_refreshChatsOnce() {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    // Lets the end of this run see whether a newer one has started since.
    const int run = ++refreshRun_;
    // Takes over the callers who queued before this run. Those who come while it is fetching get a
    // new completion and wait for the next run.
    const auto waiters = std::exchange(refreshWaiters_, nullptr);
    refreshingChats_ = true;
    _emit();
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_->request(QStringLiteral("/api/chats"));
        if (self && _current(generation)) {
            QList<Chat> chats;
            const QList<QJsonObject> list = objects(response.value(QStringLiteral("chats")));
            chats.reserve(list.size());
            for (const QJsonObject &o : list) {
                chats.append(Chat(o));
            }
            chats_ = std::move(chats);
            // selected_ is a copy and has to follow the new list. A chat missing from the list
            // stays selected with its old data.
            if (selected_) {
                if (const Chat *fresh = _findChat(selected_->id())) {
                    selected_ = *fresh;
                }
            }
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the failure is handled after it.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure && _current(generation)) {
        co_await _handleError(failure);
        if (!self) {
            co_return;
        }
    }
    // Only the newest run may clear the flag; an older one would let a second fetch start beside
    // it.
    if (refreshRun_ == run) {
        refreshingChats_ = false;
        _emit();
        if (refreshAgain_ && !disposed_ && me_) {
            refreshAgain_ = false;
            // The next run takes refreshWaiters_ at its start and finishes it at its end, so the
            // queued callers are not released here.
            _detach(_refreshChatsOnce());
        } else if (auto queued = std::exchange(refreshWaiters_, nullptr)) {
            refreshAgain_ = false;
            queued->finish();
        }
    }
    // Last, so that the resumed callers find the new list and can ask for another refresh. A
    // failed fetch that was handled releases them too.
    if (waiters) {
        waiters->finish();
    }
}

void PevraController::_noteArrival(const QString &chatId, qint64 id) {
    // Only server ids count, and only while a page of this chat is being fetched. At other times
    // nobody would use or clear the record.
    if (id > 0 && pageRefreshes_.value(chatId) > 0) {
        arrivedDuringRefresh_[chatId].insert(id);
    }
}

// Fetches the newest page, decrypts it and applies it to the chat's list. Both waits are followed
// by a check, because the controller or the account may have changed. Request failures go to
// _handleError() and are not thrown by this method itself.
QCoro::Task<void> PevraController::refreshMessages(QString chatId) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    // Counts this refresh among the chat's running ones until it ends, in whatever way.
    struct Running {
        QPointer<PevraController> self;
        QString chatId;
        int generation;
        ~Running() {
            // With two refreshes running, the first to end brings the count from 2 to 1 and the
            // arrivals stay for the other; the second removes both entries. After an account
            // change the counts are left alone.
            if (self && self->accountGeneration_ == generation && --self->pageRefreshes_[chatId] <= 0) {
                self->pageRefreshes_.remove(chatId);
                self->arrivedDuringRefresh_.remove(chatId);
            }
        }
    };
    // Counted before the request starts, so that a message arriving at any moment of the wait is
    // noted.
    ++pageRefreshes_[chatId];
    const Running running{self, chatId, generation};
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_->request(messagesPath(chatId));
        if (!self || !_current(generation)) {
            co_return;
        }
        QList<Message> page =
            co_await secrets_->decrypt(chatId, sentMessages(response.value(QStringLiteral("messages"))));
        if (!self || !_current(generation)) {
            co_return;
        }
        _ensureSecretExpiry();
        // The server may have built the page before these messages existed, so their absence from
        // it does not mean they were deleted.
        applyNewestPage(_list(chatId), page, arrivedDuringRefresh_.value(chatId));
        chatHasMore_.insert(chatId, flag(response.value(QStringLiteral("hasMore"))));
        _emit();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self && _current(generation)) {
        co_await _handleError(failure);
    }
}

// Shows the chat at once with what is already loaded, then fetches the newest page. A secret chat
// has to be opened first and stops there if it is not ready.
QCoro::Task<void> PevraController::select(Chat chat) {
    QPointer<PevraController> self(this);
    const QString id = chat.id();
    _leaveHistory();
    selected_ = chat;
    if (!chat.secret()) {
        _detach(loadPin(id));
    }
    // Makes an earlier select() that is still waiting count as overtaken.
    const int selection = ++selectionGeneration_;
    error_.reset();
    const auto it = chatMessages_.constFind(id);
    // The loading state is shown only when there are no messages to display meanwhile.
    loadingMessages_ = it == chatMessages_.cend() || it->isEmpty();
    _emit();
    // self comes first because the other tests read members.
    auto overtaken = [&] { return !self || disposed_ || selectionGeneration_ != selection; };
    if (chat.secret()) {
        bool opened = true;
        try {
            co_await secrets_->open(id);
        } catch (...) {
            opened = false; // the secret-chat service keeps the text for its status card
        }
        if (overtaken()) {
            co_return;
        }
        if (!opened || !secrets_->ready(id)) {
            loadingMessages_ = false;
            _emit();
            co_return;
        }
    }
    co_await refreshMessages(id);
    // A newer selection now owns the loading state, so this one must not end it.
    if (overtaken()) {
        co_return;
    }
    loadingMessages_ = false;
    _emit();
}

void PevraController::closeChat() {
    _leaveHistory();
    selected_.reset();
    // A pending select() stops at its next check and will not clear loadingMessages_, which is why
    // it is cleared here.
    ++selectionGeneration_;
    loadingMessages_ = false;
    _emit();
}

QCoro::Task<void> PevraController::loadOlder() {
    if (historyAnchor_) {
        co_await _loadOlderHistory();
        co_return;
    }
    if (!selected_) {
        co_return;
    }
    const QString id = selected_->id();
    // The last test keeps repeated scrolling from asking for the same page twice.
    if ((selected_->secret() && !secrets_->ready(id)) || !hasMore() || loadingOlderChats_.contains(id)) {
        co_return;
    }
    // Finds the smallest server id and skips ids of 0 or less. With ids -3, 120 and 118 the
    // request asks for messages before 118.
    qint64 before = 0;
    for (const Message &m : messages()) {
        if (m.id() > 0 && (before == 0 || m.id() < before)) {
            before = m.id();
        }
    }
    // Without a server id there is no point to page back from.
    if (before == 0) {
        co_return;
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    loadingOlderChats_.insert(id);
    _emit();
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_->request(
            messagesPath(id) + QStringLiteral("?before=") + QString::number(before));
        if (self && _current(generation)) {
            const QList<Message> page =
                co_await secrets_->decrypt(id, sentMessages(response.value(QStringLiteral("messages"))));
            // The list is read only now: messages merged during the wait stay.
            if (self && _current(generation)) {
                _list(id).merge(page);
                chatHasMore_.insert(id, flag(response.value(QStringLiteral("hasMore"))));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure && _current(generation)) {
        co_await _handleError(failure);
        if (!self) {
            co_return;
        }
    }
    // Reached after a failure too, so that the chat can ask for older messages again.
    loadingOlderChats_.remove(id);
    _emit();
}

QCoro::Task<void> PevraController::_loadOlderHistory() {
    if (!selected_ || !historyAnchor_ || !historyHasMore_ || historyMessages_.isEmpty()) {
        co_return;
    }
    const QString id = selected_->id();
    if (loadingOlderChats_.contains(id)) {
        co_return;
    }
    // Remembered so that the answer can be matched to the window that asked for it.
    const qint64 anchor = *historyAnchor_;
    qint64 before = historyMessages_.first().id();
    for (const Message &m : std::as_const(historyMessages_)) {
        before = std::min(before, m.id());
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    loadingOlderChats_.insert(id);
    _emit();
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_->request(
            messagesPath(id) + QStringLiteral("?before=") + QString::number(before));
        // The user may have left history or jumped elsewhere during the wait. Merging this page
        // into another window would leave a gap, so the chat and the anchor must both be the same.
        if (self && _current(generation) && selected_ && selected_->id() == id &&
            historyAnchor_ == anchor) {
            historyMessages_.merge(sentMessages(response.value(QStringLiteral("messages"))));
            historyHasMore_ = flag(response.value(QStringLiteral("hasMore")));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure && _current(generation)) {
        report(failure);
    }
    loadingOlderChats_.remove(id);
    _emit();
}

// Opens a window of older messages that ends at the given one. The current view stays until the
// answer has been checked, and failures are thrown to the caller.
QCoro::Task<void> PevraController::jumpToMessage(Chat chat, qint64 messageId) {
    if (chat.secret() || messageId < 1) {
        throw ApiError(400, QStringLiteral("Переход недоступен"));
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    // Overtakes a pending select() or an earlier jump, whose answer would otherwise replace this
    // view.
    const int selection = ++selectionGeneration_;
    auto current = [&] {
        return self && _current(generation) && selectionGeneration_ == selection;
    };
    std::exception_ptr failure;
    try {
        const QJsonObject response = co_await api_->request(
            QStringLiteral("/api/chats/") + pathSegment(chat.id()) + QStringLiteral("/around?id=") +
            QString::number(messageId));
        if (!current()) {
            co_return;
        }
        QList<Message> page = sentMessages(response.value(QStringLiteral("messages")));
        // Newer neighbours are cut off so that the target is the last row: for target 50, a page
        // of 48 to 52 becomes 48 to 50.
        page.removeIf([messageId](const Message &m) { return m.id() > messageId; });
        if (std::none_of(page.cbegin(), page.cend(), [messageId](const Message &m) { return m.id() == messageId; })) {
            // Caught just below, so that the loading state is cleaned up before the error reaches
            // the caller.
            throw ApiError(404, QStringLiteral("Сообщение удалено или недоступно"));
        }
        // These fields describe one window and are set without a wait between them, so no listener
        // sees half of it.
        selected_ = chat;
        historyAnchor_ = messageId;
        historyMessages_ = MessageList(page);
        historyHasMore_ = flag(response.value(QStringLiteral("hasMore")));
        loadingMessages_ = false;
        _detach(loadPin(chat.id()));
        _emit();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // This jump overtook any pending select, which will not end the loading state itself.
        if (current() && loadingMessages_) {
            loadingMessages_ = false;
            _emit();
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> PevraController::returnToLatest() {
    if (!selected_) {
        co_return;
    }
    const QString id = selected_->id();
    // Left before the fetch, so the newest messages already held show at once.
    _leaveHistory();
    _emit();
    co_await refreshMessages(id);
}

QCoro::Task<void> PevraController::markRead(QString chatId, qint64 messageId) {
    // With a last mark of 40, calls for 35 and 40 send nothing and 41 does. In history mode
    // nothing is marked, as the newest messages are not on screen.
    if (historyAnchor_ || messageId <= 0 || lastRead_.value(chatId, 0) >= messageId) {
        co_return;
    }
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    // Set before the request, so that repeated calls during the wait do not send the same receipt.
    lastRead_.insert(chatId, messageId);
    QJsonObject receipt;
    receipt.insert(QStringLiteral("id"), messageId);
    receipt.insert(QStringLiteral("kind"), QStringLiteral("read"));
    bool sent = true;
    try {
        co_await api_->request(QStringLiteral("/api/chats/") + pathSegment(chatId) + QStringLiteral("/receipt"),
                               QJsonValue(receipt), QStringLiteral("POST"));
    } catch (...) {
        sent = false;
    }
    if (!self || !_current(generation)) {
        co_return;
    }
    if (sent) {
        _scheduleRefresh();
    } else if (lastRead_.value(chatId, 0) == messageId) {
        // Only this receipt's own mark goes; a higher one sent meanwhile stays.
        lastRead_.remove(chatId);
    }
}

// The timer is started only once a secret message is held in some list. The first one found is
// enough.
void PevraController::_ensureSecretExpiry() {
    if (secretExpiryTimer_.isActive()) {
        return;
    }
    for (const MessageList &list : std::as_const(chatMessages_)) {
        for (const Message &m : list) {
            if (m.kind() == QLatin1String("secret")) {
                secretExpiryTimer_.start();
                return;
            }
        }
    }
}

void PevraController::_secretExpiryTick() {
    const qint64 now = nowMs();
    bool shorter = false;
    for (MessageList &list : chatMessages_) {
        // The compound assignment always runs the right side, so every list is pruned even after
        // one has become shorter.
        shorter |= list.retain([now](const Message &m) {
            if (m.kind() != QLatin1String("secret")) {
                return true;
            }
            const qint64 expires = number(m.raw().value(QStringLiteral("expires_at")));
            // An expiry of 0 or less means no end is set, so the message stays. At 9000, an expiry
            // of 9000 removes it and 9001 keeps it.
            return !(expires > 0 && expires <= now);
        }) > 0;
    }
    if (shorter) {
        _emit();
    }
}

// Takes the object by value because the caller detaches this coroutine and its own data may be
// gone after the wait.
QCoro::Task<void> PevraController::_receiveSecretMessage(QJsonObject object) {
    QPointer<PevraController> self(this);
    const int generation = accountGeneration_;
    const QString chatId = text(object.value(QStringLiteral("chat_id")));
    if (!me_ || number(object.value(QStringLiteral("id"))) <= 0 || chatId.isEmpty()) {
        co_return;
    }
    QList<Message> sealed{Message(object, Delivery::Sent)};
    const QList<Message> opened = co_await secrets_->decrypt(std::move(sealed));
    if (!self || !_current(generation)) {
        co_return;
    }
    // The list is looked up only after decryption, so changes made during the wait are kept.
    _list(chatId).merge(opened);
    for (const Message &m : opened) {
        // Noted when the message enters the list, so a page refresh still running takes it into
        // account.
        _noteArrival(chatId, m.id());
    }
    _ensureSecretExpiry();
    _emit();
    _scheduleRefresh();
}

} // namespace pevra
