/*
 * Runs tasks that nobody awaits, passing what they throw to a handler, and turns a caught
 * exception into text by rethrowing it.
 */
#include "ui/kit/async.h"

#include "core/api/api_error.h"
#include "core/stickers/pevra_stickers.h"

namespace pevra {

namespace {
QCoro::Task<void> guarded(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onFailure) {
    try {
        co_await std::move(task);
    } catch (...) {
        if (onFailure)
            onFailure(std::current_exception());
    }
}
} // namespace

QString failureMessage(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return failureText(failure);
    }
}

void detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure) {
    // The returned task is dropped: a QCoro coroutine starts at once and runs on without it.
    guarded(std::move(task), std::move(onFailure));
}

} // namespace pevra
