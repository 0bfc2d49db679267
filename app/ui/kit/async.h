#pragma once
// Starting a task from a screen without waiting for it: its failure goes to the handler given
// (usually the controller's report), never out of the event loop.

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>

namespace pevra {

void detach(QCoro::Task<void> &&task, std::function<void(std::exception_ptr)> onFailure = {});

template <typename T>
void detach(QCoro::Task<T> &&task, std::function<void(std::exception_ptr)> onFailure = {}) {
    detach([](QCoro::Task<T> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(task)),
           std::move(onFailure));
}

// The text a screen shows for a failure: a server answer's own message, another exception's
// text, else the shared "try again" text.
[[nodiscard]] QString failureMessage(const std::exception_ptr &failure);

} // namespace pevra
