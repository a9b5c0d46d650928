/*
 * Turns the course of one run into SQL on its row in runs and on its rows in files. Open must
 * succeed first, then Begin inserts the rows and keeps the new row's id in m_run, which the later
 * updates use to find what they change. Checkpoints and the end of the run overwrite the same row,
 * while began_writing and complete can only go from 0 to 1 here. SQLite failures come back as an
 * Error, not as an exception.
 */
#include "history/run_writer.h"

#include "history/schema.h"
#include "history/time_text.h"

namespace history {

namespace {

// Fills five placeholders in a row, starting at first: Save passes 1 and Finish passes 8. Both
// statements must therefore name stage, file_kind, file_written, file_size and percent in this
// order and without a gap.
void BindCheckpoint(Statement &statement, int first, const Checkpoint &checkpoint)
{
    statement.Bind(first, checkpoint.stage)
        .Bind(first + 1, std::int64_t{checkpoint.fileKind})
        .Bind(first + 2, static_cast<std::int64_t>(checkpoint.written))
        .Bind(first + 3, static_cast<std::int64_t>(checkpoint.size))
        .Bind(first + 4, std::int64_t{checkpoint.percent});
}

}  // namespace

Error RunWriter::Open(const std::string &path)
{
    if (Error error = m_connection.Open(path, Connection::Mode::ReadWrite); error) {
        return error;
    }
    // Prepared before; a file replaced since (another program set it aside)
    // is brought up to date here.
    return Migrate(m_connection);
}

Error RunWriter::Begin(const RunStart &start, std::span<const FileRecord> files)
{
    // The run and its files go in under one transaction, so a reader does not see a run whose file
    // list is still half inserted.
    Transaction transaction(m_connection);
    // Begun() gives the error of starting the transaction, so a true value here means that it
    // failed.
    if (transaction.Begun()) {
        return transaction.Begun();
    }
    Statement run;
    // began_writing and complete are not named, so they start at the layout's default of 0: a run
    // that stops here has written nothing.
    if (Error error = m_connection.Prepare(
            "INSERT INTO runs (started, state, host, user, program_version, front_end, pid, pid_start, boot_id,"
            " serial, maker, model, version_before, stage) VALUES (?, 'started', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
            " ?)",
            run);
        error) {
        return error;
    }
    run.Bind(1, start.startedMs)
        .Bind(2, start.host)
        .Bind(3, start.user)
        .Bind(4, start.programVersion)
        .Bind(5, start.frontEnd)
        .Bind(6, start.process.pid)
        .Bind(7, start.process.startTicks)
        .Bind(8, start.process.bootId)
        .Bind(9, start.serial)
        .Bind(10, start.maker)
        .Bind(11, start.model)
        .Bind(12, start.versionBefore)
        .Bind(13, start.stage);
    if (!run.Run()) {
        return m_connection.LastError("history record");
    }
    // Read before the file rows go in, since each of them carries this id in its run column.
    m_run = m_connection.LastInsertId();
    Statement file;
    if (Error error = m_connection.Prepare(
            "INSERT INTO files (run, kind, path, size, sha256, address) VALUES (?, ?, ?, ?, ?, ?)", file);
        error) {
        return error;
    }
    // The files table is keyed by run and kind, so two records of the same kind make the second
    // insert fail, and Begin returns before the commit.
    for (const FileRecord &record : files) {
        file.Bind(1, m_run).Bind(2, std::int64_t{record.kind}).Bind(3, record.path);
        if (record.size) {
            file.Bind(4, static_cast<std::int64_t>(*record.size));
        }
        if (!record.sha256.empty()) {
            file.BindBlob(5, record.sha256.data(), record.sha256.size());
        }
        file.Bind(6, std::int64_t{record.address});
        if (!file.Run()) {
            return m_connection.LastError("history record");
        }
    }
    return transaction.Commit();
}

// Runs one statement that changes the run's row; SQLite commits it on its
// own, under the busy time-out. durable: flushed to the disk before it
// returns.
Error RunWriter::RunUpdate(Statement &update, std::string_view what, bool durable)
{
    // In WAL mode FULL makes SQLite flush the log at each commit. The level cannot be changed
    // inside a transaction, so this must not be called with one open.
    if (durable) {
        if (Error error = m_connection.Exec("PRAGMA synchronous=FULL"); error) {
            return error;
        }
    }
    Error error = update.Run() ? Error{} : m_connection.LastError(what);
    if (durable) {
        // Goes back to the level Migrate set, even when the update failed, or later checkpoints
        // would each wait for the disk. The update's own error is the one reported if both fail.
        if (Error back = m_connection.Exec("PRAGMA synchronous=NORMAL"); back && !error) {
            error = back;
        }
    }
    return error;
}

Error RunWriter::Save(const Checkpoint &checkpoint, RunState state, bool durable)
{
    Statement update;
    // A null sixth value makes coalesce keep the stored state. The OR keeps began_writing at 1
    // once it is set, so a later Save with Written or Started does not clear it.
    if (Error error = m_connection.Prepare(
            "UPDATE runs SET stage = ?, file_kind = ?, file_written = ?, file_size = ?, percent = ?,"
            " state = coalesce(?, state), began_writing = began_writing OR ?, checkpoint_at = ? WHERE id = ?",
            update);
        error) {
        return error;
    }
    BindCheckpoint(update, 1, checkpoint);
    // Any state but these two becomes null, so Save cannot end a run; only Finish stores 'ended'.
    if (state == RunState::Writing || state == RunState::Written) {
        update.Bind(6, StateName(state));
    } else {
        update.BindNull(6);
    }
    update.Bind(7, std::int64_t{state == RunState::Writing}).Bind(8, NowMs()).Bind(9, m_run);
    return RunUpdate(update, "history checkpoint", durable);
}

Error RunWriter::MarkComplete(bool durable)
{
    Statement update;
    if (Error error = m_connection.Prepare("UPDATE runs SET complete = 1 WHERE id = ?", update); error) {
        return error;
    }
    update.Bind(1, m_run);
    return RunUpdate(update, "history record", durable);
}

// Run and kind together are the key of files, so this changes at most the one row Begin inserted
// for that kind.
Error RunWriter::SaveDigest(int kind, std::uint64_t size, const std::string &sha256)
{
    Statement update;
    if (Error error = m_connection.Prepare("UPDATE files SET size = ?, sha256 = ? WHERE run = ? AND kind = ?", update);
        error) {
        return error;
    }
    update.Bind(1, static_cast<std::int64_t>(size))
        .BindBlob(2, sha256.data(), sha256.size())
        .Bind(3, m_run)
        .Bind(4, std::int64_t{kind});
    return update.Run() ? Error{} : m_connection.LastError("history record");
}

Error RunWriter::Finish(const RunEnd &end, const Checkpoint &checkpoint)
{
    Statement update;
    if (Error error = m_connection.Prepare(
            "UPDATE runs SET state = 'ended', ended = ?, result_code = ?, result_name = ?, outcome = ?,"
            " exit_status = ?, message = ?, version_after = ?, stage = ?, file_kind = ?, file_written = ?,"
            " file_size = ?, percent = ?, checkpoint_at = ?, complete = complete OR ? WHERE id = ?",
            update);
        error) {
        return error;
    }
    // Without an explicit verdict the exit status decides: 0 gives complete 1, 3 gives 0. The OR
    // in the statement still keeps a 1 stored by MarkComplete, so a run that fails after its files
    // were verified stays complete.
    const bool complete = end.complete.value_or(end.exitStatus == 0);
    update.Bind(1, end.endedMs)
        .Bind(2, std::int64_t{end.code})
        .Bind(3, end.codeName)
        .Bind(4, end.outcome)
        .Bind(5, std::int64_t{end.exitStatus})
        .Bind(6, end.message);
    // An unknown version is stored as NULL, not as empty text.
    if (end.versionAfter.empty()) {
        update.BindNull(7);
    } else {
        update.Bind(7, end.versionAfter);
    }
    // Takes placeholders 8 to 12, so the numbering goes on at 13. The last checkpoint gets the end
    // time, not the current time.
    BindCheckpoint(update, 8, checkpoint);
    update.Bind(13, end.endedMs).Bind(14, std::int64_t{complete}).Bind(15, m_run);
    return update.Run() ? Error{} : m_connection.LastError("history record");
}

}  // namespace history
