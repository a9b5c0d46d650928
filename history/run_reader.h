// The queries of the reading commands: runs newest first, the last run of
// each instrument, and whether an unended run was cut off. Read-only: a
// missing file is an empty history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/database.h"
#include "history/records.h"

namespace history {

struct RunFilter {
    std::vector<std::string> serials;  // any of them; empty: every instrument
    std::optional<std::int64_t> sinceMs;
    std::optional<std::int64_t> limit;
    std::string serialPart;  // serials holding this text, in any case; empty: any
};

class RunReader {
public:
    // Opens the file for reading on this thread. A missing or empty file
    // opens nothing and reads as no runs.
    Error Open(const std::string &path);

    // Newest first, with their files.
    Error Runs(const RunFilter &filter, std::vector<RunRow> &runs);
    // The newest run of each serial number, newest first.
    Error LastRuns(std::vector<RunRow> &runs);
    // The newest run of one serial number.
    Error LastRun(const std::string &serial, std::optional<RunRow> &run);

    void Close() { m_connection.Close(); }

private:
    Error Query(const std::string &where, const std::vector<std::string> &texts,
                const std::vector<std::int64_t> &numbers, std::vector<RunRow> &runs);

    Connection m_connection;
};

// The query of the reading front ends (tidewell-cli history, the wizard's
// History window): opens the file read-only on this thread, reads the runs
// the filter picks, newest first, and closes it. A missing file reads as no
// runs; nothing is created, moved or changed.
Error ReadRuns(const std::string &path, const RunFilter &filter, std::vector<RunRow> &runs);

// Whether the instrument of this run needs updating again: its last run was
// cut off while writing, or its download failed.
bool NeedsUpdateAgain(const RunRow &run);

}  // namespace history
