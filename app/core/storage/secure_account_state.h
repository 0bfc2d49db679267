#pragma once

#include "core/storage/protected_store.h"

namespace pevra {

// Per-account values by name; every key is a fixed prefix followed by the caller's name.
class SecureAccountState {
public:
    static inline const QString kPrefix = QStringLiteral("pevra.native.state.v1.");

    explicit SecureAccountState(ProtectedStore &store) : store_(store) {}

    QCoro::Task<std::optional<QString>> read(QString name);
    QCoro::Task<void> write(QString name, QString text);
    QCoro::Task<void> remove(QString name);

    // The name is appended unchanged, with no separator of its own.
    [[nodiscard]] static QString _key(const QString &name) { return kPrefix + name; }

private:
    ProtectedStore &store_;
};

} // namespace pevra
