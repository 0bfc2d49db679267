#include "secure_storage.h"

#include "file_protected_store.h"
#include "secret_service_store.h"

namespace pevra {

std::unique_ptr<ProtectedStore> makeProtectedStore(const QString &fileDirectory) {
    if (SecretServiceStore::reachable()) return std::make_unique<SecretServiceStore>();
    return std::make_unique<FileProtectedStore>(
        fileDirectory.isEmpty() ? FileProtectedStore::defaultDirectory() : fileDirectory);
}

} // namespace pevra
