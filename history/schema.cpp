#include "history/schema.h"

#include <iterator>
#include <string>
#include <string_view>

namespace history {

namespace {

// What a row of layout 1 says of the columns layout 2 added: a run that
// reached a file and was cut off in it, or failed to download, did not
// write everything.
#define LEGACY_BEGAN_WRITING "coalesce(file_kind, 0) <> 0"
#define LEGACY_COMPLETE "NOT (state = 'writing' OR outcome IS 'download-failed')"

// Times are milliseconds since 1970 (UTC). A run is 'started' until its first
// write, 'writing' until the downloads end, 'written' after them (the reset,
// the saving), then 'ended'. The checkpoint
// columns are updated in place: one row per run however long it writes.
// A step, once released, is never changed: files out there were made by it.
// began_writing: a download may have begun. complete: every file the run
// selected was written and verified. Together they say whether the
// instrument needs updating again; earlier rows keep the verdict they had.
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
    {"ALTER TABLE runs ADD COLUMN began_writing INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE runs ADD COLUMN complete INTEGER NOT NULL DEFAULT 0;"
     "UPDATE runs SET began_writing = " LEGACY_BEGAN_WRITING ", complete = " LEGACY_COMPLETE ";"
     "CREATE INDEX runs_writes_by_serial ON runs (serial, began_writing);"},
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

std::string_view RunsTable(int version)
{
    if (version == 1) {
        return "(SELECT *, " LEGACY_BEGAN_WRITING " AS began_writing, " LEGACY_COMPLETE " AS complete FROM runs)";
    }
    return "runs";
}

#undef LEGACY_BEGAN_WRITING
#undef LEGACY_COMPLETE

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
