// The update flow's record keeper: an observer that writes each run into the
// history (history/), composed by a front end beside its own observer
// (flow/observer_pair.h). It opens its own connection on the thread that
// runs the flow, when the run begins, and closes it when the run ends.
//
// A record is begun when the package check begins (or, when the
// identification of Run() fails, when the run ends). Its checkpoint follows
// the library's progress: a block counts once the library has reported it
// written, so the record never claims more than reached the instrument. The
// row is updated in place, at most about every 10 % of a file and at each
// stage. Before each file is begun, the flow asks (MayBeginFile), and the
// record that writing begins is flushed to the disk first; the files'
// SHA-256 (of the open files sent, made once per run) are recorded as they
// become known.
//
// A history that cannot be written never stops the update, unless the front
// end asks for that (required): then no file is begun once it failed, and a
// file that has begun runs to its end. Either way the failure is told once,
// through warn, and the run's end is tried once more, so that the record
// says what the instrument got.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "flow/history_problem.h"
#include "flow/update_observer.h"
#include "flow/updater.h"
#include "history/file_digest.h"
#include "history/records.h"
#include "history/run_writer.h"

namespace record {

struct RecorderSetup {
    std::string historyPath;  // prepared (history/history_file.h); empty: record nothing
    std::string frontEnd;     // "wizard" or "command-line"
    std::string programVersion;
    bool required = false;
    // Tells the user what went wrong with the history (called at most once
    // per run, on the flow's thread).
    // texts::HistoryProblemText words it.
    std::function<void(const flow::HistoryProblem &)> warn;
    // The text the user was shown at the end of a run.
    std::function<std::string(const flow::UpdateResult &)> resultText;
};

class HistoryRecorder final : public flow::UpdateObserver {
public:
    explicit HistoryRecorder(RecorderSetup setup);

    // The files and options of the next Update(); call before it.
    void SetPlan(const flow::UpdatePlan &plan);
    // The updater whose runs are recorded (for its serial number).
    void Attach(const flow::Updater *updater) { m_updater = updater; }

    void OnStage(flow::Stage stage) override;
    void OnIdentified(const flow::IdentifyOutcome &outcome) override;
    bool MayBeginFile(flow::FileKind kind) override;
    void OnFileKind(flow::FileKind kind) override;
    void OnProgress(const flow::ProgressEvent &event) override;
    void OnDownloadsDone(std::int32_t downloadResult) override;
    void OnFinished(const flow::UpdateResult &result) override;

    // True when this run's record could not be written.
    bool Failed() const { return m_failed; }

private:
    void Begin();
    void Save(history::RunState state);
    void Fail(const std::string &text);
    void SaveDigests(bool wait);

    RecorderSetup m_setup;
    const flow::Updater *m_updater = nullptr;
    flow::UpdatePlan m_plan;
    history::RunStart m_start;
    history::RunWriter m_writer;
    history::Checkpoint m_checkpoint;
    std::uint64_t m_blocks = 0;
    int m_savedTenth = -1;
    bool m_begun = false;
    bool m_failed = false;
    bool m_writingMarked = false;
    bool m_writing = false;  // a file is being written
    // The files' digests being computed, by kind.
    std::vector<std::pair<int, std::shared_future<std::optional<history::FileDigest>>>> m_digests;
};

// The front end's name for the record ("wizard", "command-line").
inline constexpr const char *kFrontEndWizard = "wizard";
inline constexpr const char *kFrontEndCommandLine = "command-line";

}  // namespace record
