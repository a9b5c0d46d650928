#include "history/schema.h"

#include <iterator>
#include <string>

namespace history {

namespace {

// Times are milliseconds since 1970 (UTC). A run is 'started' until its first
// write, 'writing' until the downloads end, 'written' after them (the reset,
// the saving), then 'ended'. The checkpoint
// columns are updated in place: one row per run however long it writes.
constexpr Migration kMigrations[] = {
    {R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  started INTEGER NOT NULL,
  ended INTEGER,
  state TEXT NOT NULL CHECK (state IN ('started', 'writing', 'written', 'ended')),
  host TEXT NOT NULL,
  user TEXT NOT NULL,
  program_version TEXT NOT NULL,
  front_end TEXT NOT NULL,
  pid INTEGER NOT NULL,
  pid_start INTEGER NOT NULL,
  boot_id TEXT NOT NULL,
  serial TEXT NOT NULL,
  maker TEXT,
  model TEXT,
  version_before TEXT,
  version_after TEXT,
  stage TEXT,
  checkpoint_at INTEGER,
  file_kind INTEGER,
  file_written INTEGER,
  file_size INTEGER,
  percent INTEGER,
  result_code INTEGER,
  result_name TEXT,
  outcome TEXT,
  exit_status INTEGER,
  message TEXT
);
CREATE INDEX runs_by_serial ON runs (serial, started);
CREATE INDEX runs_by_start ON runs (started);
CREATE TABLE files (
  run INTEGER NOT NULL REFERENCES runs (id),
  kind INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER,
  sha256 BLOB,
  address INTEGER NOT NULL,
  PRIMARY KEY (run, kind)
) WITHOUT ROWID;
)sql"},
};

static_assert(std::size(kMigrations) == kSchemaVersion);

bool HasForeignTables(Connection &connection)
{
    Statement tables;
    if (connection.Prepare("SELECT count(*) FROM sqlite_master", tables) || !tables.Step()) {
        return false;
    }
    return tables.Int(0) > 0;
}

Error NewerSchema(int found)
{
    return {Fault::NewerSchema, "the history was written by a later program (layout " + std::to_string(found) +
                                    ", this program knows up to " + std::to_string(kSchemaVersion) + ")"};
}

Error ForeignDatabase()
{
    return {Fault::Damaged, "the file is a database of another program, not a history"};
}

}  // namespace

std::span<const Migration> Migrations()
{
    return kMigrations;
}

int SchemaVersion(Connection &connection)
{
    Statement version;
    if (connection.Prepare("PRAGMA user_version", version) || !version.Step()) {
        return -1;
    }
    return static_cast<int>(version.Int(0));
}

Error Migrate(Connection &connection)
{
    const int seen = SchemaVersion(connection);
    if (seen > kSchemaVersion) {
        return NewerSchema(seen);
    }
    if (seen == 0 && HasForeignTables(connection)) {
        return ForeignDatabase();
    }
    // WAL lets readers go on while one run writes. NORMAL: a commit waits
    // for no disk flush, and a power cut may lose the last ones, never the
    // file's consistency; a writer asks for a flush where it must
    // (run_writer.h).
    for (const char *pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        if (Error error = connection.Exec(pragma); error) {
            return error;
        }
    }
    if (seen == kSchemaVersion) {
        return {};
    }
    Transaction transaction(connection);
    if (transaction.Begun()) {
        return transaction.Begun();
    }
    // Read again under the lock: another program may have just done it.
    const int found = SchemaVersion(connection);
    if (found < 0) {
        return connection.LastError("history version");
    }
    if (found > kSchemaVersion) {
        return NewerSchema(found);
    }
    if (found == 0 && HasForeignTables(connection)) {
        return ForeignDatabase();
    }
    for (int step = found; step < kSchemaVersion; ++step) {
        if (Error error = connection.Exec(kMigrations[step].sql); error) {
            return error;
        }
    }
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (Error error = connection.Exec(setVersion.c_str()); error) {
        return error;
    }
    return transaction.Commit();
}

}  // namespace history
