#include "ui/kit/async.h"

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

void detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure) {
    guarded(std::move(task), std::move(onFailure));
}

} // namespace pevra
