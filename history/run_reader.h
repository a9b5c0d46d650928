// The queries of the reading commands: runs newest first, what the history
// says of each instrument, and whether an unended run was cut off. Read-only: a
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

// What the history says of one instrument: its newest run, and its newest
// run that began writing (the same run, an earlier one, or none).
struct InstrumentRecord {
    RunRow last;
    std::optional<RunRow> lastWrite;
    // The instrument may hold less than its last write meant to leave: that
    // write was cut off, failed, or left files out. Runs that wrote nothing
    // (refused, not identified, stopped first) change nothing.
    bool UpdateAgain() const;
};

class RunReader {
public:
    // Opens the file for reading on this thread. A missing or empty file
    // opens nothing and reads as no runs.
    Error Open(const std::string &path);

    // Newest first, with their files.
    Error Runs(const RunFilter &filter, std::vector<RunRow> &runs);
    // Every serial number recorded, newest last run first.
    Error Instruments(std::vector<InstrumentRecord> &records);
    // One serial number; nothing when it has no run.
    Error Instrument(const std::string &serial, std::optional<InstrumentRecord> &record);

    void Close() { m_connection.Close(); }

private:
    Error Query(const std::string &where, const std::vector<std::string> &texts,
                const std::vector<std::int64_t> &numbers, std::vector<RunRow> &runs);
    Error Records(const std::optional<std::string> &serial, std::vector<InstrumentRecord> &records);

    Connection m_connection;
    std::string m_runs = "runs";  // the table, or what stands for it in an earlier layout
};

// The query of the reading front ends (tidewell-cli history, the wizard's
// History window): opens the file read-only on this thread, reads the runs
// the filter picks, newest first, and closes it. A missing file reads as no
// runs; nothing is created, moved or changed.
Error ReadRuns(const std::string &path, const RunFilter &filter, std::vector<RunRow> &runs);

// This run's own verdict: it began writing and did not write and verify
// every file it selected, and it is over (ended, or its writer is gone). A
// run still being written is not judged.
bool NeedsUpdateAgain(const RunRow &run);

}  // namespace history
