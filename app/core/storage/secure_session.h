#pragma once

#include "core/storage/protected_store.h"

namespace pevra {

// The saved cookie session of the server client under one fixed key.
class SecureSession {
public:
    static inline const QString kKey = QStringLiteral("pevra.native.session.v2");

    explicit SecureSession(ProtectedStore &store) : store_(store) {}

    QCoro::Task<std::optional<QString>> read();
    QCoro::Task<void> write(QString text);
    QCoro::Task<void> clear();

private:
    ProtectedStore &store_;
};

} // namespace pevra
