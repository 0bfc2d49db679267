#pragma once

#include <QString>

namespace pevra {

// An id or a user text made safe for one path segment: every byte outside the unreserved set
// is percent-encoded, and "." or ".." cannot act as a dot segment.
[[nodiscard]] QString pathSegment(const QString &text);

// A text made safe for a query value (also "&", "=", "+" and "#" are encoded).
[[nodiscard]] QString queryValue(const QString &text);

} // namespace pevra
