#pragma once
// Small helpers shared by the tests: run a coroutine to its end, wait on the event loop,
// and a private temporary directory per test.

#include <QCoro/QCoroTask>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace pevra::test {

// Runs the task on a nested event loop until it finishes; rethrows its failure.
template <typename T>
T await(QCoro::Task<T> &&task) {
    return QCoro::waitFor(std::move(task));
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
