#pragma once

#include "core/storage/protected_store.h"

#include <atomic>
#include <memory>

namespace pevra {

// The best protected store of this machine: the Secret Service when it is reachable on the
// session bus, else the per-user file store (in fileDirectory, or its default place). Asking the
// bus blocks (connecting to it is another round trip), so the question goes to a worker thread
// as soon as the store is made, while start-up goes on; an operation that comes before the
// answer waits for it.
class ChosenProtectedStore final : public ProtectedStore {
public:
    explicit ChosenProtectedStore(QString fileDirectory = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // The store chosen, once the answer has come.
    QCoro::Task<ProtectedStore *> backend();

private:
    enum Answer : int { kUnknown, kSecretService, kFiles };
    QString fileDirectory_;
    std::shared_ptr<std::atomic<int>> answer_; // shared with the worker, which may outlive this
    std::unique_ptr<ProtectedStore> backend_;
};

[[nodiscard]] std::unique_ptr<ChosenProtectedStore> makeProtectedStore(const QString &fileDirectory = {});

} // namespace pevra
