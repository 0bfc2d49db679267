#pragma once
// How the app finds the platform services that the host's plug-ins publish: by name, through
// a lookup the engine provides (tests hand in their fakes the same way).

#include <QString>

#include <functional>

namespace pevra {

using ServiceLookup = std::function<void *(const QString &name)>;

// Every service interface names itself with `static constexpr const char *kServiceName`.
template <typename Service>
[[nodiscard]] Service *findService(const ServiceLookup &lookup) {
    if (!lookup) return nullptr;
    return static_cast<Service *>(lookup(QString::fromLatin1(Service::kServiceName)));
}

// The protected store (core/storage/protected_store.h) is published under this name.
inline constexpr const char *kProtectedStoreService = "pevra.protected_store";

} // namespace pevra
