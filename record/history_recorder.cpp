#include "record/history_recorder.h"

#include <algorithm>

#include "flow/code_names.h"
#include "history/file_digest.h"
#include "history/process_identity.h"
#include "history/time_text.h"
#include "romfeed/romfeed.h"

namespace record {

namespace {

// A checkpoint at least every tenth of a file.
constexpr int kSavesPerFile = 10;

flow::PlannedFile PlannedOf(const flow::UpdatePlan &plan, flow::FileKind kind)
{
    for (flow::PlannedFile &file : flow::FilesSent(plan)) {
        if (file.kind == kind) {
            return file;
        }
    }
    return {kind, kind == flow::FileKind::Boot ? plan.bootFile : plan.firmwareFile, 0u, nullptr};
}

}  // namespace

HistoryRecorder::HistoryRecorder(RecorderSetup setup) : m_setup(std::move(setup)) {}

void HistoryRecorder::SetPlan(const flow::UpdatePlan &plan)
{
    m_plan = plan;
    m_plan.saveTo = nullptr;
}

void HistoryRecorder::Fail(const std::string &text)
{
    if (!m_failed && m_setup.warn) {
        flow::HistoryProblem problem;
        if (!m_setup.required) {
            problem.effect = flow::HistoryProblem::Effect::Ignored;
        } else if (m_checkpoint.fileKind != 0 && m_writing) {
            problem.effect = flow::HistoryProblem::Effect::FileRunsToEnd;
            problem.file = static_cast<flow::FileKind>(m_checkpoint.fileKind);
        } else {
            problem.effect = flow::HistoryProblem::Effect::NothingMore;
        }
        problem.error = text;
        m_setup.warn(problem);
    }
    m_failed = true;
    m_writer.Close();
}

void HistoryRecorder::OnIdentified(const flow::IdentifyOutcome &outcome)
{
    m_start = {};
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
    m_writing = false;
}

void HistoryRecorder::Begin()
{
    if (m_begun || m_failed) {
        return;
    }
    m_begun = true;
    if (m_setup.historyPath.empty()) {
        m_failed = true;
        return;
    }
    m_start.startedMs = history::NowMs();
    m_start.host = history::HostName();
    m_start.user = history::UserName();
    m_start.programVersion = m_setup.programVersion;
    m_start.frontEnd = m_setup.frontEnd;
    m_start.process = history::ThisProcess();
    // The record begins with the package check.
    m_start.stage = std::string(to_string(flow::Stage::Check));
    std::vector<history::FileRecord> files;
    m_digests.clear();
    m_writingMarked = false;
    for (const flow::PlannedFile &planned : flow::FilesSent(m_plan)) {
        history::FileRecord file;
        file.kind = static_cast<int>(planned.kind);
        file.path = planned.path;
        file.address = planned.address;
        files.push_back(file);
        // The digest of the open file that is sent, made once for every
        // instrument of the run while the downloads go on; only needed when
        // the run ends.
        if (planned.opened) {
            m_digests.emplace_back(file.kind, planned.opened->Digest());
        } else {
            m_digests.emplace_back(file.kind, std::async(std::launch::async, [path = file.path] {
                                                  return history::DigestOfFile(path);
                                              }).share());
        }
    }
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
        if (!wait && it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        const std::optional<history::FileDigest> &digest = it->second.get();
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
    SaveDigests(false);
    // The first word of writing must outlive a power cut; the rest may lag.
    const bool durable = state == history::RunState::Writing && !m_writingMarked;
    if (const history::Error error = m_writer.Save(m_checkpoint, state, durable); error) {
        Fail(error.text);
        return;
    }
    m_writingMarked = m_writingMarked || durable;
}

void HistoryRecorder::OnStage(flow::Stage stage)
{
    switch (stage) {
    case flow::Stage::Identify:
        break;
    case flow::Stage::Check:
        m_checkpoint = {};
        m_checkpoint.stage = std::string(to_string(stage));
        Begin();
        break;
    case flow::Stage::Download:
        break;
    case flow::Stage::Reset:
        m_checkpoint.stage = std::string(to_string(stage));
        Save(history::RunState::Written);
        break;
    case flow::Stage::Confirm:
        m_checkpoint.stage = std::string(to_string(stage));
        Save(history::RunState::Written);
        break;
    case flow::Stage::Save:
        m_checkpoint.stage = std::string(to_string(stage));
        Save(history::RunState::Written);
        break;
    }
}

bool HistoryRecorder::MayBeginFile(flow::FileKind kind)
{
    if (!m_begun || m_failed) {
        return !m_setup.required;
    }
    const flow::PlannedFile file = PlannedOf(m_plan, kind);
    m_checkpoint.stage = std::string(flow::ProgressName(PROGRESS_WRITE));
    m_checkpoint.fileKind = static_cast<int>(kind);
    m_checkpoint.size = flow::BytesWritten(file);
    m_checkpoint.written = 0;
    m_checkpoint.percent = 0;
    m_blocks = 0;
    m_savedTenth = 0;
    // Before the first byte leaves, and on the disk: from here an end
    // without a record of it is an interrupted write.
    Save(history::RunState::Writing);
    return !m_failed || !m_setup.required;
}

void HistoryRecorder::OnFileKind(flow::FileKind kind)
{
    m_writing = kind != flow::FileKind::None;
    if (kind == flow::FileKind::None && m_checkpoint.fileKind != 0) {
        // The downloads are over, however they ended.
        Save(history::RunState::Written);
    }
}

void HistoryRecorder::OnProgress(const flow::ProgressEvent &event)
{
    if (m_checkpoint.fileKind == 0) {
        return;
    }
    switch (event.code) {
    case PROGRESS_WRITE: {
        // Sent after the instrument accepted the block.
        ++m_blocks;
        const auto writeSize = static_cast<std::uint64_t>(std::max(m_plan.writeSize, 1));
        m_checkpoint.written = std::min(m_blocks * writeSize, m_checkpoint.size);
        m_checkpoint.percent =
            m_checkpoint.size == 0 ? 100 : static_cast<int>(m_checkpoint.written * 100 / m_checkpoint.size);
        const int tenth = m_checkpoint.percent * kSavesPerFile / 100;
        if (tenth > m_savedTenth) {
            m_savedTenth = tenth;
            Save(history::RunState::Writing);
        }
        break;
    }
    case PROGRESS_READ:
        if (m_checkpoint.stage != flow::ProgressName(event.code)) {
            m_checkpoint.stage = flow::ProgressName(event.code);
            Save(history::RunState::Writing);
        }
        break;
    case PROGRESS_VERIFY:
        if (m_checkpoint.stage != flow::ProgressName(event.code)) {
            m_checkpoint.stage = flow::ProgressName(event.code);
            Save(history::RunState::Writing);
        }
        break;
    default:
        break;
    }
}

void HistoryRecorder::OnDownloadsDone(std::int32_t downloadResult)
{
    // Every file was written and verified: a run cut off from here on (in
    // the reset, the wait for the reboot) needs no new update.
    if (downloadResult != 0 || !m_begun || m_failed) {
        return;
    }
    if (const history::Error error = m_writer.MarkComplete(); error) {
        Fail(error.text);
    }
}

void HistoryRecorder::OnFinished(const flow::UpdateResult &result)
{
    if (!m_begun) {
        // A run whose identification failed is recorded too.
        m_checkpoint = {};
        m_checkpoint.stage = std::string(to_string(flow::Stage::Identify));
        Begin();
    }
    SaveDigests(true);
    if (m_failed && m_writer.RunId() != 0 && !m_setup.historyPath.empty()) {
        // The history failed during the run (a full disk, a lock held too
        // long): its end is tried once more, so that the record says what
        // the instrument got rather than that it was cut off.
        if (const history::Error error = m_writer.Open(m_setup.historyPath); !error) {
            m_failed = false;
        }
    }
    if (m_failed) {
        m_writer.Close();
        m_begun = false;
        return;
    }
    history::RunEnd end;
    end.endedMs = history::NowMs();
    end.code = result.downloadResult;
    end.codeName = std::string(flow::ResultCodeName(result));
    end.outcome = std::string(flow::to_string(result.outcome));
    end.exitStatus = StatusValue(result.exitStatus);
    end.message = m_setup.resultText ? m_setup.resultText(result) : end.outcome;
    end.versionAfter = result.versionAfter;
    end.complete = result.Complete();
    if (const history::Error error = m_writer.Finish(end, m_checkpoint); error && m_setup.warn) {
        m_setup.warn({flow::HistoryProblem::Effect::EndNotRecorded, flow::FileKind::None, error.text});
    }
    m_writer.Close();
    m_begun = false;
}

}  // namespace record
