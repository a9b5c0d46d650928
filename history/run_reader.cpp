/*
 * Reads runs back from the history database without changing it. RunReader::Open checks the file
 * and picks the source of the runs by its schema version; Runs and Records then build the
 * conditions, and Query runs them, turns rows into RunRow values and adds each run's files. A
 * history that does not exist yet is no error: the connection stays closed and Query returns no
 * runs. Whether a run was interrupted is not stored but judged at reading time from the writer's
 * process.
 */
#include "history/run_reader.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "history/history_file.h"
#include "history/schema.h"

namespace history {

namespace {

// RowOf reads these columns by position, from id as 0 to complete as 28. A column added or moved
// here must be changed there too. The text ends in FROM, so that Query can append the source and
// the conditions.
constexpr const char *kColumns =
    "SELECT id, started, ended, state, host, user, program_version, front_end, pid, pid_start, boot_id, serial,"
    " maker, model, version_before, version_after, stage, file_kind, file_written, file_size, percent,"
    " result_code, result_name, outcome, exit_status, message, checkpoint_at, began_writing, complete FROM ";

// An unknown word falls back to Started, the same as "started" itself.
RunState StateOf(const std::string &text)
{
    if (text == "writing") {
        return RunState::Writing;
    }
    if (text == "written") {
        return RunState::Written;
    }
    return text == "ended" ? RunState::Ended : RunState::Started;
}

// host: this computer's name. Whether a writer on another computer still
// runs cannot be told from here: its unended runs are not judged.
RunRow RowOf(const Statement &s, const std::string &host)
{
    RunRow row;
    row.id = s.Int(0);
    row.start.startedMs = s.Int(1);
    // Null means that the run has no end time; reading it as a number would lose the difference
    // from a time of 0.
    if (!s.IsNull(2)) {
        row.endedMs = s.Int(2);
    }
    row.state = StateOf(s.Text(3));
    row.start.host = s.Text(4);
    row.start.user = s.Text(5);
    row.start.programVersion = s.Text(6);
    row.start.frontEnd = s.Text(7);
    row.start.process.pid = s.Int(8);
    row.start.process.startTicks = s.Int(9);
    row.start.process.bootId = s.Text(10);
    row.start.serial = s.Text(11);
    row.start.maker = s.Text(12);
    row.start.model = s.Text(13);
    row.start.versionBefore = s.Text(14);
    row.versionAfter = s.Text(15);
    row.checkpoint.stage = s.Text(16);
    row.checkpoint.fileKind = static_cast<int>(s.Int(17));
    row.checkpoint.written = static_cast<std::uint64_t>(s.Int(18));
    row.checkpoint.size = static_cast<std::uint64_t>(s.Int(19));
    row.checkpoint.percent = static_cast<int>(s.Int(20));
    // A run without a saved checkpoint takes its start as the checkpoint's time.
    row.checkpoint.atMs = s.IsNull(26) ? row.start.startedMs : s.Int(26);
    row.beganWriting = s.Int(27) != 0;
    row.complete = s.Int(28) != 0;
    // Only an ended run gets an end, so callers can test run.end before they use a result. An
    // ended run is never marked interrupted.
    if (row.state == RunState::Ended) {
        RunEnd end;
        end.endedMs = row.endedMs.value_or(0);
        end.code = static_cast<std::int32_t>(s.Int(21));
        end.codeName = s.Text(22);
        end.outcome = s.Text(23);
        end.exitStatus = static_cast<int>(s.Int(24));
        end.message = s.Text(25);
        end.versionAfter = row.versionAfter;
        end.complete = row.complete;
        row.end = std::move(end);
    } else {
        row.interrupted = row.start.host == host && !IsAlive(row.start.process);
    }
    return row;
}

}  // namespace

std::string_view StateName(RunState state)
{
    switch (state) {
    case RunState::Started:
        return "started";
    case RunState::Writing:
        return "writing";
    case RunState::Written:
        return "written";
    case RunState::Ended:
        return "ended";
    }
    return "";
}

// These numbers are the kinds in FileRecord; 0, a checkpoint without a current file, gives empty
// text.
std::string_view FileKindName(int kind)
{
    return kind == 1 ? "boot" : kind == 2 ? "firmware" : "";
}

Error RunReader::Open(const std::string &path)
{
    if (Error shape = CheckFileShape(path); shape) {
        return shape;
    }
    std::error_code ignored;
    // CheckFileShape lets an absent and an empty file pass; both end here before a read-only open,
    // which could not create the file. A failed size query shows in ignored, not as a size of 0.
    if (std::filesystem::file_size(path, ignored) == 0 || ignored) {
        return {};  // no history yet
    }
    if (Error error = m_connection.Open(path, Connection::Mode::ReadOnly); error) {
        return error;
    }
    const int version = SchemaVersion(m_connection);
    // A later layout may differ in ways this code cannot know, so the file is closed and not read
    // by guesswork.
    if (version > kSchemaVersion) {
        m_connection.Close();
        return {Fault::NewerSchema, path + " was written by a later program"};
    }
    if (version < 1) {
        m_connection.Close();  // nothing recorded in it yet
        return {};
    }
    // A reader does not migrate the file, so an older layout has to be read as it is; the version
    // decides what the queries select from.
    m_runs = RunsTable(version);
    return {};
}

// The conditions in where must hold their text placeholders before their number placeholders,
// because the values are bound in that order. On failure runs may already hold part of the result.
Error RunReader::Query(const std::string &where, const std::vector<std::string> &texts,
                       const std::vector<std::int64_t> &numbers, std::vector<RunRow> &runs)
{
    runs.clear();
    // Open leaves the connection closed when there is no history yet; the answer is then an empty
    // list.
    if (!m_connection.IsOpen()) {
        return {};
    }
    const std::string sql = kColumns + m_runs + where;
    Statement query;
    if (Error error = m_connection.Prepare(sql.c_str(), query); error) {
        return error;
    }
    int index = 1;
    for (const auto &text : texts) {
        query.Bind(index++, text);
    }
    for (const auto number : numbers) {
        query.Bind(index++, number);
    }
    // Asked once for the whole query; RowOf compares it with the host of each unended run.
    const std::string host = HostName();
    while (query.Step()) {
        runs.push_back(RowOf(query, host));
    }
    if (query.Failed()) {
        return m_connection.LastError("history query");
    }
    Statement files;
    if (Error error = m_connection.Prepare(
            "SELECT kind, path, size, sha256, address FROM files WHERE run = ? ORDER BY kind", files);
        error) {
        return error;
    }
    // One prepared statement serves all the runs: it is bound to a run's id, stepped to its end
    // and reset, which SQLite requires before it can be bound again.
    for (RunRow &run : runs) {
        files.Bind(1, run.id);
        while (files.Step()) {
            FileRecord file;
            file.kind = static_cast<int>(files.Int(0));
            file.path = files.Text(1);
            // A null size stays unset, so an unreadable file differs from an empty one.
            if (!files.IsNull(2)) {
                file.size = static_cast<std::uint64_t>(files.Int(2));
            }
            file.sha256 = files.Blob(3);
            file.address = static_cast<std::uint32_t>(files.Int(4));
            run.files.push_back(std::move(file));
        }
        if (files.Failed()) {
            return m_connection.LastError("history query");
        }
        files.Reset();
    }
    return {};
}

Error RunReader::Runs(const RunFilter &filter, std::vector<RunRow> &runs)
{
    std::string where;
    // The values follow the placeholders. Serials A and B, a start of 1000 and a limit of 5 give
    // "WHERE serial IN (?, ?) AND started >= ?", the ordering and "LIMIT ?", bound to A, B, 1000
    // and 5.
    std::vector<std::string> texts = filter.serials;
    std::vector<std::int64_t> numbers;
    if (!filter.serials.empty()) {
        where += " WHERE serial IN (";
        // Only question marks go into the SQL; the serial numbers themselves are bound, so a quote
        // in one cannot change the statement.
        for (std::size_t i = 0; i < filter.serials.size(); ++i) {
            where += i == 0 ? "?" : ", ?";
        }
        where += ")";
    }
    if (!filter.serialPart.empty()) {
        // instr, not LIKE: a "%" or "_" in the text is meant as itself.
        where += where.empty() ? " WHERE" : " AND";
        where += " instr(upper(serial), upper(?)) > 0";
        texts.push_back(filter.serialPart);
    }
    if (filter.sinceMs) {
        where += where.empty() ? " WHERE started >= ?" : " AND started >= ?";
        numbers.push_back(*filter.sinceMs);
    }
    where += " ORDER BY started DESC, id DESC";
    // The limit applies after the ordering and so keeps the newest runs.
    if (filter.limit) {
        where += " LIMIT ?";
        numbers.push_back(*filter.limit);
    }
    return Query(where, texts, numbers, runs);
}

// The newest run of each serial number and its newest run that began
// writing, in one query over the indexes by serial number; a serial number
// brings one row when the two are the same run. Newest first by the newest
// run.
Error RunReader::Records(const std::optional<std::string> &serial, std::vector<InstrumentRecord> &records)
{
    records.clear();
    const std::string any = serial ? " WHERE serial = ?" : "";
    const std::string wrote = serial ? " WHERE serial = ? AND began_writing = 1" : " WHERE began_writing = 1";
    // The inner selects give at most two ids for a serial number, and an id found by both still
    // brings one row. Ordering by serial puts the two rows side by side, the newer first, as the
    // loop below needs.
    const std::string where = " WHERE id IN (SELECT max(id) FROM " + m_runs + any +
                              " GROUP BY serial UNION ALL SELECT max(id) FROM " + m_runs + wrote +
                              " GROUP BY serial) ORDER BY serial, id DESC";
    std::vector<RunRow> runs;
    // The serial number is bound twice, because each of the two inner selects has its own
    // placeholder.
    if (Error error = Query(where, serial ? std::vector{*serial, *serial} : std::vector<std::string>{}, {}, runs);
        error) {
        return error;
    }
    for (RunRow &run : runs) {
        // A second row for the same serial number can only be the older run that began writing. If
        // run 9 never wrote and run 7 did, 9 becomes last and 7 lastWrite.
        if (!records.empty() && records.back().last.start.serial == run.start.serial) {
            records.back().lastWrite = std::move(run);
            continue;
        }
        InstrumentRecord record;
        // When the newest run itself began writing, no second row follows, so it is copied into
        // lastWrite before it is moved into last.
        if (run.beganWriting) {
            record.lastWrite = run;
        }
        record.last = std::move(run);
        records.push_back(std::move(record));
    }
    // The query's order served only the pairing. Runs that started in the same millisecond are
    // ordered by id, the higher first.
    std::sort(records.begin(), records.end(), [](const InstrumentRecord &a, const InstrumentRecord &b) {
        return std::pair(a.last.start.startedMs, a.last.id) > std::pair(b.last.start.startedMs, b.last.id);
    });
    return {};
}

Error RunReader::Instruments(std::vector<InstrumentRecord> &records)
{
    return Records(std::nullopt, records);
}

Error RunReader::Instrument(const std::string &serial, std::optional<InstrumentRecord> &record)
{
    record.reset();
    std::vector<InstrumentRecord> records;
    if (Error error = Records(serial, records); error) {
        return error;
    }
    // One serial number gives at most one record; without any, record stays empty and the call
    // still succeeds.
    if (!records.empty()) {
        record = std::move(records.front());
    }
    return {};
}

Error ReadRuns(const std::string &path, const RunFilter &filter, std::vector<RunRow> &runs)
{
    runs.clear();
    RunReader reader;
    if (Error error = reader.Open(path); error) {
        return error;
    }
    return reader.Runs(filter, runs);
}

// Says yes only to a run that is over, whether ended or interrupted, and that began writing
// without completing. A run that failed before writing left the instrument as it was.
bool NeedsUpdateAgain(const RunRow &run)
{
    // A run still going (or one of another computer, whose writer cannot be
    // judged from here) has not had its say yet.
    return run.beganWriting && !run.complete && (run.end || run.interrupted);
}

bool InstrumentRecord::UpdateAgain() const
{
    // Judged by the newest run that wrote, not the newest run: a later run that stopped before
    // writing does not clear the need.
    return lastWrite && NeedsUpdateAgain(*lastWrite);
}

}  // namespace history
