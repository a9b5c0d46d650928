/*
 * Follows one update through its events and keeps a record of it in the history. Begin() opens the
 * record and starts a digest thread for each file; the stage, file and progress events then change
 * the shared checkpoint, and Save() writes it out. OnFinished waits for the digests, writes the
 * end and closes the writer. SetPlan must come before the run, since the files and the block size
 * are read from the plan, and OnIdentified clears the flags of the run before. After a failure
 * m_failed turns the later saves into no-ops.
 */
#include "wizard/history_recorder.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "history/file_digest.h"
#include "history/process_identity.h"
#include "history/time_text.h"
#include "romfeed/romfeed.h"
#include "wizard/code_names.h"

namespace wizard {

namespace {

// A checkpoint at least every tenth of a file.
constexpr int kSavesPerFile = 10;

// The calling thread gets a processor only when nothing else wants it. A
// system that refuses keeps the thread as it was: the digest is still made.
void RunOnlyWhenIdle()
{
    // SCHED_IDLE takes a priority of 0, which the empty braces give; the result is ignored on
    // purpose.
    sched_param none{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
}

// Each kind other than Boot gets the firmware path, so callers must rule out None first, as
// OnFileKind does.
const std::string &PathOf(const UpdatePlan &plan, FileKind kind)
{
    return kind == FileKind::Boot ? plan.bootFile : plan.firmwareFile;
}

}  // namespace

HistoryRecorder::HistoryRecorder(RecorderSetup setup) : m_setup(std::move(setup)) {}

void HistoryRecorder::SetPlan(const UpdatePlan &plan, std::stop_source stop)
{
    m_stop = std::move(stop);
    m_plan = plan;
    // The copy outlives this call, so it keeps no pointer to the caller's target.
    m_plan.saveTo = nullptr;
}

void HistoryRecorder::Fail(const std::string &text)
{
    // Tested before m_failed is set below: the first failure warns and later ones in the same run
    // stay silent.
    if (!m_failed && m_setup.warn) {
        m_setup.warn(m_setup.required ? "the update history cannot be written, so the update is stopped: " + text
                                      : "the update history cannot be written; updating without it: " + text);
    }
    m_failed = true;
    m_writer.Close();
    // The stop is only a request through the run's stop source; the flow has to notice it. Without
    // required, the update goes on unrecorded.
    if (m_setup.required) {
        m_stop.request_stop();
    }
}

void HistoryRecorder::OnIdentified(const IdentifyOutcome &outcome)
{
    m_start = {};
    // An updater is optional; without one the serial number comes from the identification, if that
    // succeeded.
    m_start.serial = m_updater != nullptr ? m_updater->Serial() : std::string();
    if (outcome.ok) {
        m_start.maker = outcome.fields[0];
        m_start.model = outcome.fields[1];
        // The search's serial number names the instrument; *IDN? says the same.
        if (m_start.serial.empty()) {
            m_start.serial = outcome.fields[2];
        }
        m_start.versionBefore = outcome.fields[3];
    }
    m_begun = false;
    m_failed = false;
}

void HistoryRecorder::Begin()
{
    // The package check and OnFinished both call this, so a record already begun is not begun
    // twice, and a failed one is not tried again.
    if (m_begun || m_failed) {
        return;
    }
    m_begun = true;
    if (m_setup.historyPath.empty()) {
        // An empty path means that no history is wanted, so this sets the flag directly instead of
        // calling Fail(), which would warn the user.
        m_failed = true;
        if (m_setup.required) {
            m_stop.request_stop();
        }
        return;
    }
    m_start.startedMs = history::NowMs();
    m_start.host = history::HostName();
    m_start.user = history::UserName();
    m_start.programVersion = m_setup.programVersion;
    m_start.frontEnd = m_setup.frontEnd;
    m_start.process = history::ThisProcess();
    std::vector<history::FileRecord> files;
    // Destroying a future made by std::async waits for its thread, so digests left from an earlier
    // run are finished here first.
    m_digests.clear();
    m_writingMarked = false;
    for (const PlannedFile &planned : FilesSent(m_plan)) {
        history::FileRecord file;
        file.kind = static_cast<int>(planned.kind);
        file.path = planned.path;
        file.address = planned.address;
        files.push_back(file);
        // Reading and hashing the whole file takes time the flow should not
        // wait for, nor share a core with: the digest is only needed when
        // the run ends, so it runs when a core is otherwise idle.
        m_digests.emplace_back(file.kind, std::async(std::launch::async, [path = file.path] {
                                   // This lowers the priority of the digest's own thread, not of
                                   // the flow. The path is captured by value because the thread
                                   // can outlast the loop's variable.
                                   RunOnlyWhenIdle();
                                   return history::DigestOfFile(path);
                               }));
    }
    // The record is opened last because Begin() takes the start data together with the complete
    // file list.
    history::Error error = m_writer.Open(m_setup.historyPath);
    if (!error) {
        error = m_writer.Begin(m_start, files);
    }
    if (error) {
        Fail(error.text);
    }
}

void HistoryRecorder::SaveDigests(bool wait)
{
    for (auto it = m_digests.begin(); it != m_digests.end();) {
        // A zero wait only asks whether the digest is ready; unless told to wait, the loop leaves
        // unfinished ones for a later call.
        if (!wait && it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        const std::optional<history::FileDigest> digest = it->second.get();
        // The future is emptied even when the result cannot be used: a file that gave no digest,
        // or a failed history, just drops its entry.
        if (digest && m_begun && !m_failed) {
            const std::string sha(digest->sha256.begin(), digest->sha256.end());
            if (const history::Error error = m_writer.SaveDigest(it->first, digest->size, sha); error) {
                Fail(error.text);
            }
        }
        it = m_digests.erase(it);
    }
}

void HistoryRecorder::Save(history::RunState state)
{
    if (!m_begun || m_failed) {
        return;
    }
    // Each save is also the chance to record digests finished meanwhile. If that fails, Fail() has
    // closed the writer.
    SaveDigests(false);
    // The first word of writing must outlive a power cut; the rest may lag.
    const bool durable = state == history::RunState::Writing && !m_writingMarked;
    if (const history::Error error = m_writer.Save(m_checkpoint, state, durable); error) {
        Fail(error.text);
        return;
    }
    // Set only once the save has succeeded and cleared by the next Begin(), so after one durable
    // save the others of the run are ordinary.
    m_writingMarked = m_writingMarked || durable;
}

void HistoryRecorder::OnStage(Stage stage)
{
    switch (stage) {
    case Stage::Identify:
        break;
    case Stage::Check:
        // A new run must not inherit the file, byte count or percentage of the last one.
        m_checkpoint = {};
        m_checkpoint.stage = "check";
        Begin();
        break;
    // Writing is recorded file by file in OnFileKind, not here.
    case Stage::Download:
        break;
    case Stage::Reset:
        m_checkpoint.stage = "reset";
        Save(history::RunState::Written);
        break;
    case Stage::Confirm:
        m_checkpoint.stage = "confirm";
        Save(history::RunState::Written);
        break;
    case Stage::Save:
        m_checkpoint.stage = "save";
        Save(history::RunState::Written);
        break;
    }
}

void HistoryRecorder::OnFileKind(FileKind kind)
{
    if (kind == FileKind::None) {
        // With fileKind still 0 no file was begun, so nothing may be marked as written.
        if (m_checkpoint.fileKind != 0) {
            // The downloads are over, however they ended.
            Save(history::RunState::Written);
        }
        return;
    }
    const std::string &path = PathOf(m_plan, kind);
    m_checkpoint.stage = "write";
    m_checkpoint.fileKind = static_cast<int>(kind);
    m_checkpoint.size = BytesWritten({kind, path, 0u});
    m_checkpoint.written = 0;
    m_checkpoint.percent = 0;
    m_blocks = 0;
    // Tenth 0 counts as saved because the save below already records the start of the file.
    m_savedTenth = 0;
    // Before the first byte leaves: from here an end without a record of
    // it is an interrupted write.
    Save(history::RunState::Writing);
}

void HistoryRecorder::OnProgress(const ProgressEvent &event)
{
    if (m_checkpoint.fileKind == 0) {
        return;
    }
    switch (event.code) {
    case PROGRESS_WRITE: {
        // Sent after the instrument accepted the block.
        ++m_blocks;
        // At least 1, so that a plan without a usable block size still counts forward.
        const auto writeSize = static_cast<std::uint64_t>(std::max(m_plan.writeSize, 1));
        // The last block may be shorter than the others, hence the cap: with a size of 10000 and
        // blocks of 4096, the third block would count 12288 and is recorded as 10000.
        m_checkpoint.written = std::min(m_blocks * writeSize, m_checkpoint.size);
        m_checkpoint.percent =
            m_checkpoint.size == 0 ? 100 : static_cast<int>(m_checkpoint.written * 100 / m_checkpoint.size);
        // In the same example the first block gives 40 percent and tenth 4, which is above 0 and
        // saved. Blocks that stay within a tenth cost no write.
        const int tenth = m_checkpoint.percent * kSavesPerFile / 100;
        if (tenth > m_savedTenth) {
            m_savedTenth = tenth;
            Save(history::RunState::Writing);
        }
        break;
    }
    case PROGRESS_READ:
        // Only the change of stage is saved; further read reports find the stage already set.
        if (m_checkpoint.stage != "read-back") {
            m_checkpoint.stage = "read-back";
            Save(history::RunState::Writing);
        }
        break;
    case PROGRESS_VERIFY:
        if (m_checkpoint.stage != "verify") {
            m_checkpoint.stage = "verify";
            Save(history::RunState::Writing);
        }
        break;
    default:
        break;
    }
}

void HistoryRecorder::OnFinished(const UpdateResult &result)
{
    if (!m_begun) {
        // A run whose identification failed is recorded too.
        m_checkpoint = {};
        m_checkpoint.stage = "identify";
        Begin();
    }
    // The digests must be in before the run's end is written, so this can wait until the last file
    // is hashed.
    SaveDigests(true);
    if (m_failed) {
        m_writer.Close();
        return;
    }
    history::RunEnd end;
    end.endedMs = history::NowMs();
    end.code = result.downloadResult;
    end.codeName = std::string(ResultCodeName(result));
    end.outcome = std::string(OutcomeName(result.outcome));
    end.exitStatus = StatusValue(result.exitStatus);
    // Without a resultText callback the name of the outcome serves as the message.
    end.message = m_setup.resultText ? m_setup.resultText(result) : end.outcome;
    end.versionAfter = result.versionAfter;
    if (const history::Error error = m_writer.Finish(end, m_checkpoint); error) {
        Fail(error.text);
    }
    m_writer.Close();
    // With the flag cleared, a next run that ends before its package check gets a record of its
    // own.
    m_begun = false;
}

}  // namespace wizard
