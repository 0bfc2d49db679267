#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pevra {

// String values by key, readable only by this operating-system user. Failures of the
// backing store are thrown to the caller; nothing here orders concurrent operations.
class ProtectedStore {
public:
    virtual ~ProtectedStore() = default;

    // The value under key, or nothing when the key was never written (never an empty text).
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores value under key, replacing any earlier value.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deletes key; a missing key is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace pevra
