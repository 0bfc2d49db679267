#pragma once

#include <QString>

namespace pevra {

// 12 bytes from the secure random source in URL-safe Base64 without "=": 16 characters of
// letters, digits, "-" and "_".
[[nodiscard]] QString newClientId();

} // namespace pevra
