#pragma once
// Small helpers shared by the tests: run a coroutine to its end, wait on the event loop,
// and a private temporary directory per test.

#include <QCoro/QCoroTask>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <functional>

namespace pevra::test {

namespace detail {
// QCoro::waitFor never returns when the awaited task throws, so the failure is caught here.
template <typename T>
QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>
captureFailure(QCoro::Task<T> task, std::exception_ptr &failure) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return true;
        } else {
            co_return std::optional<T>(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if constexpr (std::is_void_v<T>) co_return false;
    else co_return std::nullopt;
}
} // namespace detail

// Runs the task on a nested event loop until it finishes; rethrows its failure.
template <typename T>
T await(QCoro::Task<T> &&task) {
    std::exception_ptr failure;
    auto result = QCoro::waitFor(detail::captureFailure(std::move(task), failure));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until pred() holds or the limit passes; returns pred().
bool waitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spins the event loop for the given time.
void spin(std::chrono::milliseconds time);

// A fresh 0700 directory under the build's test-tmp folder, removed with the object.
class TempDir {
public:
    TempDir();
    [[nodiscard]] QString path() const { return dir_.path(); }
    [[nodiscard]] QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

} // namespace pevra::test
