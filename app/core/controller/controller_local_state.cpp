// Local persistence of drafts and outbox: the debounced save, the flush through the write chain
// and the restore at activation.

#include "core/api/pevra_api.h"
#include "core/controller/controller_internal.h"
#include "core/controller/local_state.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"

#include <QPointer>

namespace pevra {

using namespace controller_detail;

namespace {

using WriteStep = std::function<QCoro::Task<void>()>;

QCoro::Task<void> nothing() {
    co_return;
}

// Queued behind the chain to wait for the writes already in it.
const WriteStep kNothing = nothing;

} // namespace

void PevraController::_scheduleLocalSave() {
    if (disposed_ || restoring_ || !me_) {
        return;
    }
    saveTimer_.start();
}

QByteArray PevraController::_localRecord() const {
    QSet<QString> secretChats;
    for (const Chat &chat : chats_) {
        if (chat.secret()) {
            secretChats.insert(chat.id());
        }
    }
    return encodeLocalState(api_->base(), me_->id(), drafts_, secretChats, outbox_);
}

QCoro::Task<void> PevraController::flushLocalState() {
    saveTimer_.stop();
    if (!me_ || restoring_) {
        // Nothing to write: the caller waits for the writes already queued.
        co_await storageChain_.run(kNothing);
        co_return;
    }
    // The text is taken now, so a later write never carries older state than an earlier one.
    const QString name = accountBucket(api_->base(), me_->id());
    const QString text = QString::fromUtf8(_localRecord());
    SecureAccountState *store = store_;
    // Named: g++ 12 destroys a lambda converted in place inside a co_await twice.
    const WriteStep write = [store, name, text] { return store->write(name, text); };
    co_await storageChain_.run(write);
}

QCoro::Task<void> PevraController::_restoreLocalState() {
    if (!me_) {
        co_return;
    }
    QPointer<PevraController> self(this);
    const QString id = me_->id();
    const int generation = accountGeneration_;
    restoring_ = true;
    std::exception_ptr failure;
    try {
        co_await storageChain_.run(kNothing);
        if (!self) {
            co_return;
        }
        const std::optional<QString> text = co_await store_->read(accountBucket(api_->base(), id));
        if (!self) {
            co_return;
        }
        if (me_ && me_->id() == id && _current(generation)) {
            const RestoredState state = restoredState(decodeLocalState(text, api_->base(), id), id);
            for (const auto &[chatId, draft] : state.drafts) {
                drafts_.set(chatId, draft);
            }
            for (const auto &[clientId, entry] : state.outbox) {
                outbox_.insert(clientId, entry);
            }
            for (const auto &[chatId, message] : state.failedMessages) {
                _list(chatId).merge(message);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_current(generation)) {
        co_return; // a sign-out meanwhile has reset the flag
    }
    restoring_ = false;
    if (failure) {
        report(ApiError(0, QStringLiteral("Не удалось восстановить локальные черновики. Копия не удалена.")));
    }
}

} // namespace pevra
