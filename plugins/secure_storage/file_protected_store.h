#pragma once

#include "core/storage/protected_store.h"

namespace pevra {

// Protected values as files in a per-user directory: the directory is 0700 and must belong to
// this user (never a symbolic link), each value is a 0600 file whose name is derived from the
// key so that no key can reach outside the directory, and every write replaces the file
// atomically through a temporary file. Failures throw std::runtime_error.
class FileProtectedStore : public ProtectedStore {
public:
    explicit FileProtectedStore(QString directory);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    [[nodiscard]] const QString &directory() const { return directory_; }
    // The file name that holds key: only letters, digits, "-" and "_".
    [[nodiscard]] static QString fileNameFor(const QString &key);
    // The default place: the user's data directory, "pevra/protected".
    [[nodiscard]] static QString defaultDirectory();

private:
    // Creates the directory when missing and checks it; returns its path.
    void prepare() const;
    [[nodiscard]] QString pathFor(const QString &key) const;

    QString directory_;
};

} // namespace pevra
