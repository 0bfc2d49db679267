#pragma once
// Small helpers for the fuzz targets: a failed property aborts, so the engine keeps the input.

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pevra::fuzz {

inline void require(bool holds, const char *what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline QByteArray bytesOf(const std::uint8_t *data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace pevra::fuzz
