// The layout of the history database and the way up to it from every
// earlier layout. PRAGMA user_version holds the layout's number: 0 is an
// empty file, kSchemaVersion the one this program writes.
#pragma once

#include <span>
#include <string_view>

#include "history/database.h"

namespace history {

inline constexpr int kSchemaVersion = 2;

// Each step takes the database from version (its index) to the next.
struct Migration {
    const char *sql;
};

// The steps from version 0 up to kSchemaVersion, in order.
std::span<const Migration> Migrations();

// Sets the connection up for writing (WAL, no flush per commit) and brings
// the database up to kSchemaVersion in one write transaction, or finds it
// there already. A layout newer than this program's is left alone
// (Fault::NewerSchema); tables of another program in a file without a
// version are Fault::Damaged.
Error Migrate(Connection &connection);

// The file's PRAGMA user_version; -1 when it cannot be read.
int SchemaVersion(Connection &connection);

// What a reader selects runs from in a file of this layout (1 up to
// kSchemaVersion): the table itself, or for an earlier layout, which a
// reader must not change, the rows with the columns its migrations would
// add.
std::string_view RunsTable(int version);

}  // namespace history
