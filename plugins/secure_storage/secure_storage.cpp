/*
 * Picks one of two stores and forwards every operation to it. The constructor's worker thread
 * writes its finding into the shared atomic; backend() waits for that, creates the matching store
 * once and returns it. The choice then holds for the life of the object, even if the Secret
 * Service comes or goes later.
 */
#include "secure_storage.h"

#include "file_protected_store.h"
#include "secret_service_store.h"

#include <QCoro/QCoroTimer>

#include <chrono>
#include <thread>

namespace pevra {

ChosenProtectedStore::ChosenProtectedStore(QString fileDirectory)
    : fileDirectory_(fileDirectory.isEmpty() ? FileProtectedStore::defaultDirectory() : std::move(fileDirectory)),
      answer_(std::make_shared<std::atomic<int>>(kUnknown)) {
    // The lambda copies the shared pointer and does not capture this, because the detached thread
    // is never joined.
    std::thread([answer = answer_] {
        answer->store(SecretServiceStore::reachable() ? kSecretService : kFiles);
    }).detach();
}

QCoro::Task<ProtectedStore *> ChosenProtectedStore::backend() {
    // The answer normally comes long before the first operation; until then, look each 1 ms.
    while (answer_->load() == kUnknown)
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // There is no suspension between this test and the assignment, so operations that waited
    // together on one thread share a single store. The returned pointer stays owned by backend_.
    if (!backend_) {
        if (answer_->load() == kSecretService)
            backend_ = std::make_unique<SecretServiceStore>();
        else
            backend_ = std::make_unique<FileProtectedStore>(fileDirectory_);
    }
    co_return backend_.get();
}

QCoro::Task<std::optional<QString>> ChosenProtectedStore::read(QString key) {
    ProtectedStore *store = co_await backend();
    co_return co_await store->read(std::move(key));
}

QCoro::Task<void> ChosenProtectedStore::write(QString key, QString value) {
    ProtectedStore *store = co_await backend();
    co_await store->write(std::move(key), std::move(value));
}

QCoro::Task<void> ChosenProtectedStore::remove(QString key) {
    ProtectedStore *store = co_await backend();
    co_await store->remove(std::move(key));
}

std::unique_ptr<ChosenProtectedStore> makeProtectedStore(const QString &fileDirectory) {
    return std::make_unique<ChosenProtectedStore>(fileDirectory);
}

} // namespace pevra
