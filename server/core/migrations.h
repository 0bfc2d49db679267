#pragma once

#include "core/db.h"

namespace pevra::server {

// Brings the schema to the newest version; each step runs in its own transaction.
void migrate(Db &db);
int schemaVersion(Db &db);

} // namespace pevra::server
