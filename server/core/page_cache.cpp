#include "core/page_cache.h"

#include <sqlite3.h>

namespace pevra::server {

namespace {
sqlite3_pcache_methods2 inner; // SQLite's own, which does the work
sqlite3_pcache_methods2 layer;

// SQLite's lock-byte page: the page holding byte 2^30 is never stored.
constexpr unsigned kLockByte = 0x40000000u;

struct Cache {
    sqlite3_pcache *real;
    unsigned parkedAt; // the lock-byte page's number for this page size
    unsigned highest;  // no page with a higher number is in the cache
    int parked;        // pages now at the lock-byte number
};

Cache *of(sqlite3_pcache *p) {
    return reinterpret_cast<Cache *>(p);
}

// Every call for one cache comes under its connection's lock, as for SQLite's own cache.
sqlite3_pcache *create(int pageSize, int extra, int purgeable) {
    sqlite3_pcache *real = inner.xCreate(pageSize, extra, purgeable);
    if (!real) {
        return nullptr;
    }
    auto *c = static_cast<Cache *>(sqlite3_malloc(sizeof(Cache)));
    if (!c) {
        inner.xDestroy(real);
        return nullptr;
    }
    *c = Cache{real, kLockByte / static_cast<unsigned>(pageSize) + 1, 0, 0};
    return reinterpret_cast<sqlite3_pcache *>(c);
}

void cachesize(sqlite3_pcache *p, int n) {
    inner.xCachesize(of(p)->real, n);
}

int pagecount(sqlite3_pcache *p) {
    return inner.xPagecount(of(p)->real);
}

sqlite3_pcache_page *fetch(sqlite3_pcache *p, unsigned key, int createFlag) {
    Cache *c = of(p);
    sqlite3_pcache_page *page = inner.xFetch(c->real, key, createFlag);
    if (page && key > c->highest) {
        c->highest = key;
    }
    return page;
}

void unpin(sqlite3_pcache *p, sqlite3_pcache_page *page, int discard) {
    inner.xUnpin(of(p)->real, page, discard);
}

void rekey(sqlite3_pcache *p, sqlite3_pcache_page *page, unsigned from, unsigned to) {
    Cache *c = of(p);
    inner.xRekey(c->real, page, from, to);
    if (to == c->parkedAt) {
        ++c->parked;
    } else if (to > c->highest) {
        c->highest = to;
    }
    if (from == c->parkedAt) {
        --c->parked;
    }
}

void truncate(sqlite3_pcache *p, unsigned limit) {
    Cache *c = of(p);
    if (c->parked == 0 && limit > c->highest) {
        return; // nothing at or past the limit
    }
    inner.xTruncate(c->real, limit);
    if (c->parked == 0 && limit > 0 && limit - 1 < c->highest) {
        c->highest = limit - 1;
    }
}

void destroy(sqlite3_pcache *p) {
    inner.xDestroy(of(p)->real);
    sqlite3_free(p);
}

void shrink(sqlite3_pcache *p) {
    inner.xShrink(of(p)->real);
}
} // namespace

void usePageCacheLayer() {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &inner) != SQLITE_OK || !inner.xCreate) {
        return;
    }
    layer = inner;
    layer.xCreate = create;
    layer.xCachesize = cachesize;
    layer.xPagecount = pagecount;
    layer.xFetch = fetch;
    layer.xUnpin = unpin;
    layer.xRekey = rekey;
    layer.xTruncate = truncate;
    layer.xDestroy = destroy;
    layer.xShrink = shrink;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &layer) != SQLITE_OK) {
        layer = sqlite3_pcache_methods2{};
    }
}

} // namespace pevra::server
