#include "core/wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

// SQLite appends each log frame as two writes, a 24-byte header and the page, and a commit of a
// few dozen messages dirties a hundred pages or more: hundreds of system calls in every commit,
// with the writer, the one thing every send waits for, held meanwhile. Here the log's appended
// bytes wait in memory and go out in one write when the commit frame is complete (its header
// carries the database size, zero in every other frame). The file holds exactly what it would
// hold without this layer whenever anyone can look: before a commit becomes visible (SQLite
// marks it in the shared index only after the last frame is written), and before any read,
// sync, size, truncation or close of the log through this handle. A transaction that never
// commits is written at the latest then, as SQLite would have written it, never visibly.

namespace pevra::server {

namespace {
constexpr size_t kMaxPending = 8u << 20; // a transaction larger than this is written as it goes
constexpr int kFrameHeader = 24;

sqlite3_vfs *root = nullptr;
sqlite3_vfs vfs;

struct WalFile {
    sqlite3_file base;
    sqlite3_file *real;
    std::string *pending;
    sqlite3_int64 start;
    bool commitNext;
};

// The file below takes at most 128 KiB in one write.
constexpr size_t kMaxWrite = 124u << 10;

int flush(WalFile *f) {
    std::string &p = *f->pending;
    int rc = SQLITE_OK;
    for (size_t at = 0; at < p.size() && rc == SQLITE_OK; at += kMaxWrite) {
        const size_t n = std::min(kMaxWrite, p.size() - at);
        rc = f->real->pMethods->xWrite(f->real, p.data() + at, static_cast<int>(n),
                                       f->start + static_cast<sqlite3_int64>(at));
    }
    p.clear();
    return rc;
}

WalFile *walOf(sqlite3_file *f) {
    return reinterpret_cast<WalFile *>(f);
}

int walClose(sqlite3_file *file) {
    WalFile *f = walOf(file);
    const int flushed = flush(f);
    const int rc = f->real->pMethods->xClose(f->real);
    delete f->pending;
    f->pending = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int walWrite(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off) {
    WalFile *f = walOf(file);
    std::string &p = *f->pending;
    if (!p.empty() && off != f->start + static_cast<sqlite3_int64>(p.size())) {
        // Not an append (a frame rewritten in place, a new log): what waits goes first.
        if (const int rc = flush(f); rc != SQLITE_OK) {
            return rc;
        }
    }
    if (p.empty()) {
        f->start = off;
    }
    p.append(static_cast<const char *>(buf), static_cast<size_t>(amt));
    if (amt == kFrameHeader) {
        const auto *h = static_cast<const unsigned char *>(buf);
        f->commitNext = (h[4] | h[5] | h[6] | h[7]) != 0;
        return SQLITE_OK;
    }
    if (f->commitNext || p.size() >= kMaxPending) {
        f->commitNext = false;
        return flush(f);
    }
    return SQLITE_OK;
}

// What waits goes out first, then the file below does the rest: every call that looks at the
// log or makes it last.
template <auto Method, typename... Args> int flushThen(sqlite3_file *file, Args... args) {
    WalFile *f = walOf(file);
    if (const int rc = flush(f); rc != SQLITE_OK) {
        return rc;
    }
    return (f->real->pMethods->*Method)(f->real, args...);
}

// The rest as the file below does it.
template <auto Method, typename... Args> auto forward(sqlite3_file *file, Args... args) {
    sqlite3_file *real = walOf(file)->real;
    return (real->pMethods->*Method)(real, args...);
}

int walFetch(sqlite3_file *, sqlite3_int64, int, void **out) {
    *out = nullptr; // no mapped reads of the log: they would bypass what waits here
    return SQLITE_OK;
}
int walUnfetch(sqlite3_file *, sqlite3_int64, void *) {
    return SQLITE_OK;
}

using M = sqlite3_io_methods;
const sqlite3_io_methods walMethods = {
    3,
    walClose,
    flushThen<&M::xRead, void *, int, sqlite3_int64>,
    walWrite,
    flushThen<&M::xTruncate, sqlite3_int64>,
    flushThen<&M::xSync, int>,
    flushThen<&M::xFileSize, sqlite3_int64 *>,
    forward<&M::xLock, int>,
    forward<&M::xUnlock, int>,
    forward<&M::xCheckReservedLock, int *>,
    forward<&M::xFileControl, int, void *>,
    forward<&M::xSectorSize>,
    forward<&M::xDeviceCharacteristics>,
    forward<&M::xShmMap, int, int, int, void volatile **>,
    forward<&M::xShmLock, int, int, int>,
    forward<&M::xShmBarrier>,
    forward<&M::xShmUnmap, int>,
    walFetch,
    walUnfetch,
};

int vfsOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) {
        return root->xOpen(root, name, file, flags, outFlags);
    }
    WalFile *f = walOf(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    const int rc = root->xOpen(root, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) {
            f->real->pMethods->xClose(f->real);
        }
        return rc;
    }
    if (f->real->pMethods->iVersion < 3) {
        f->real->pMethods->xClose(f->real);
        return SQLITE_CANTOPEN;
    }
    f->pending = new std::string();
    f->base.pMethods = &walMethods;
    return SQLITE_OK;
}
int vfsDelete(sqlite3_vfs *, const char *name, int syncDir) {
    return root->xDelete(root, name, syncDir);
}
int vfsAccess(sqlite3_vfs *, const char *name, int flags, int *out) {
    return root->xAccess(root, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs *, const char *name, int n, char *out) {
    return root->xFullPathname(root, name, n, out);
}
void *vfsDlOpen(sqlite3_vfs *, const char *name) {
    return root->xDlOpen(root, name);
}
void vfsDlError(sqlite3_vfs *, int n, char *out) {
    root->xDlError(root, n, out);
}
void (*vfsDlSym(sqlite3_vfs *, void *h, const char *sym))(void) {
    return root->xDlSym(root, h, sym);
}
void vfsDlClose(sqlite3_vfs *, void *h) {
    root->xDlClose(root, h);
}
int vfsRandomness(sqlite3_vfs *, int n, char *out) {
    return root->xRandomness(root, n, out);
}
int vfsSleep(sqlite3_vfs *, int us) {
    return root->xSleep(root, us);
}
int vfsCurrentTime(sqlite3_vfs *, double *out) {
    return root->xCurrentTime(root, out);
}
int vfsLastError(sqlite3_vfs *, int n, char *out) {
    return root->xGetLastError(root, n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) {
    return root->xCurrentTimeInt64(root, out);
}
} // namespace

const char *coalescedWalVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        root = sqlite3_vfs_find(nullptr);
        std::memset(&vfs, 0, sizeof vfs);
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(sizeof(WalFile)) + root->szOsFile;
        vfs.mxPathname = root->mxPathname;
        vfs.zName = "pevra-wal";
        vfs.xOpen = vfsOpen;
        vfs.xDelete = vfsDelete;
        vfs.xAccess = vfsAccess;
        vfs.xFullPathname = vfsFullPathname;
        vfs.xDlOpen = vfsDlOpen;
        vfs.xDlError = vfsDlError;
        vfs.xDlSym = vfsDlSym;
        vfs.xDlClose = vfsDlClose;
        vfs.xRandomness = vfsRandomness;
        vfs.xSleep = vfsSleep;
        vfs.xCurrentTime = vfsCurrentTime;
        vfs.xGetLastError = vfsLastError;
        vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        sqlite3_vfs_register(&vfs, 0);
    });
    return vfs.zName;
}

} // namespace pevra::server
