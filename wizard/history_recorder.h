// The update flow's record keeper: an observer that writes each run into the
// history (history/), composed by a front end beside its own observer
// (wizard/observer_pair.h). It opens its own connection on the thread that
// runs the flow, when the run begins, and closes it when the run ends.
//
// A record is begun when the package check begins (or, when the
// identification of Run() fails, when the run ends). Its checkpoint follows
// the library's progress: a block counts once the library has reported it
// written, so the record never claims more than reached the instrument. The
// row is updated in place, at most about every 10 % of a file and at each
// stage. Before the first file is sent, the record that writing may begin
// is flushed to the disk; the files' SHA-256 are computed on a thread of
// their own meanwhile and recorded as they become known.
//
// A history that cannot be written never stops the update, unless the front
// end asks for that (required): then the run is stopped before its first
// write. Either way the failure is told once, through warn.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "history/file_digest.h"
#include "history/records.h"
#include "history/run_writer.h"
#include "wizard/update_observer.h"
#include "wizard/updater.h"

namespace wizard {

struct RecorderSetup {
    std::string historyPath;  // prepared (history/history_file.h); empty: record nothing
    std::string frontEnd;     // "wizard" or "command-line"
    std::string programVersion;
    bool required = false;
    // Tells the user what went wrong with the history (called at most once
    // per run, on the flow's thread).
    std::function<void(const std::string &)> warn;
    // The text the user was shown at the end of a run.
    std::function<std::string(const UpdateResult &)> resultText;
};

class HistoryRecorder final : public UpdateObserver {
public:
    explicit HistoryRecorder(RecorderSetup setup);

    // The files and options of the next Update(); call before it. stop:
    // the source of that run's stop token, which a required history that
    // cannot be written requests.
    void SetPlan(const UpdatePlan &plan, std::stop_source stop);
    // The updater whose runs are recorded (for its serial number).
    void Attach(const Updater *updater) { m_updater = updater; }

    void OnStage(Stage stage) override;
    void OnIdentified(const IdentifyOutcome &outcome) override;
    void OnFileKind(FileKind kind) override;
    void OnProgress(const ProgressEvent &event) override;
    void OnFinished(const UpdateResult &result) override;

    // True when this run's record could not be written.
    bool Failed() const { return m_failed; }

private:
    void Begin();
    void Save(history::RunState state);
    void Fail(const std::string &text);
    void SaveDigests(bool wait);

    RecorderSetup m_setup;
    const Updater *m_updater = nullptr;
    std::stop_source m_stop{std::nostopstate};
    UpdatePlan m_plan;
    history::RunStart m_start;
    history::RunWriter m_writer;
    history::Checkpoint m_checkpoint;
    std::uint64_t m_blocks = 0;
    int m_savedTenth = -1;
    bool m_begun = false;
    bool m_failed = false;
    bool m_writingMarked = false;
    // The files' digests being computed, by kind.
    std::vector<std::pair<int, std::future<std::optional<history::FileDigest>>>> m_digests;
};

// The front end's name for the record ("wizard", "command-line").
inline constexpr const char *kFrontEndWizard = "wizard";
inline constexpr const char *kFrontEndCommandLine = "command-line";

}  // namespace wizard
