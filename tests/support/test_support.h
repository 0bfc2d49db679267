#pragma once
// Small helpers shared by the tests: run a coroutine to its end, wait on the event loop,
// and a private temporary directory per test.

#include <QCoro/QCoroTask>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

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

// Disposes an owner of tasks (a controller) and lets the tasks it started end before it goes,
// so that none is left suspended when the test or the process ends.
template <typename Owner>
void disposeAndSettle(Owner &owner) {
    owner.dispose();
    waitUntil([&] { return owner.runningTasks() == 0; });
}

// Counts its live copies; as a capture it tells whether a closure is still there.
struct LiveCopies {
    static inline int count = 0;
    LiveCopies() { ++count; }
    LiveCopies(const LiveCopies &) { ++count; }
    LiveCopies &operator=(const LiveCopies &) = default;
    ~LiveCopies() { --count; }
};

// A fresh 0700 directory under the build's test-tmp folder, removed with the object.
class TempDir {
public:
    TempDir();
    [[nodiscard]] QString path() const { return dir_.path(); }
    [[nodiscard]] QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Runs a task in the background and keeps its outcome, so a test can act while it waits and read
// the value or the failure later: `auto state = start(task); ... waitUntil([&] { return state->done; })`.
template <typename T> struct Background {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
QCoro::Task<void> runInBackground(QCoro::Task<T> task, std::shared_ptr<Background<T>> state) {
    try {
        state->value = co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

inline QCoro::Task<void> runInBackground(QCoro::Task<void> task, std::shared_ptr<Background<bool>> state) {
    try {
        co_await std::move(task);
        state->value = true;
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

template <typename T> auto start(QCoro::Task<T> &&task) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto state = std::make_shared<Background<Value>>();
    runInBackground(std::move(task), state);
    return state;
}

} // namespace pevra::test
