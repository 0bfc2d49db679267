#pragma once
// Starting a task from a screen without waiting for it: its failure goes to the handler given
// (usually the controller's report), never out of the event loop.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace pevra {

void detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure = {});

template <typename T>
void detach(QCoro::Task<T> &&task, std::function<void(std::exception_ptr)> onFailure = {}) {
    detach([](QCoro::Task<T> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(task)),
           std::move(onFailure));
}

} // namespace pevra
