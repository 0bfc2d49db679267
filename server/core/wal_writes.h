#pragma once
// A thin SQLite file layer for the writer: the frames a commit appends to the write-ahead log go
// to the file in one write instead of two per page. Everything else passes straight through.

namespace pevra::server {

// The name of the layer, registered on first use; open the writer with it.
const char *coalescedWalVfs();

} // namespace pevra::server
