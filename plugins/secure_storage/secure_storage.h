#pragma once

#include "core/storage/protected_store.h"

#include <memory>

namespace pevra {

// The best protected store of this machine: the Secret Service when it is reachable on the
// session bus, else the per-user file store (in fileDirectory, or its default place).
[[nodiscard]] std::unique_ptr<ProtectedStore> makeProtectedStore(const QString &fileDirectory = {});

} // namespace pevra
