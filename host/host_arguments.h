#pragma once

#include <QStringList>

namespace pevra {

// The entry's arguments from the raw command line: the program path dropped; each argument
// read as strict UTF-8 (one that is not valid UTF-8 becomes empty text) and cut to at most
// kMaxArgumentUnits UTF-16 code units, never inside a surrogate pair.
inline constexpr int kMaxArgumentUnits = 32767;
[[nodiscard]] QStringList hostArguments(int argc, const char *const *argv);

} // namespace pevra
