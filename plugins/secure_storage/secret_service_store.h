#pragma once

#include "core/storage/protected_store.h"

namespace pevra {

// Protected values in the desktop's Secret Service (through libsecret), one item per key in
// the default collection. The calls are asynchronous and complete on the event loop.
// Failures throw std::runtime_error.
class SecretServiceStore : public ProtectedStore {
public:
    SecretServiceStore();
    ~SecretServiceStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // Whether a Secret Service answers on the session bus now.
    [[nodiscard]] static bool reachable();
};

} // namespace pevra
