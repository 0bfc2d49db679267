#pragma once
// SQLite's own page cache with one thing kept beside it: the highest page number it can hold.
// B-tree balancing parks a page at the lock-byte page number (past a gigabyte) for an instant
// while it swaps two pages; SQLite's cache remembers that number as its highest, so the commit
// after every such balance, which drops the pages past the end of the file, walked all of the
// writer's cache, a sixteenth of a send's time. Knowing the real highest, a drop that finds
// nothing to drop is skipped.

namespace pevra::server {

// Puts the layer in place; only takes effect before SQLite's first use in the process, and
// leaves SQLite's cache alone when it comes later.
void usePageCacheLayer();

} // namespace pevra::server
