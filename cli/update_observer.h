// The flow's observer of one instrument's worker thread: its events become
// the command line's events (cli/events.h) for the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "cli/worker_output.h"
#include "flow/update_observer.h"

namespace cli {

class CliUpdateObserver : public flow::UpdateObserver {
public:
    // jobBytes: the bytes the whole job writes (and reads back).
    CliUpdateObserver(WorkerOutput &output, std::uint64_t jobBytes) : m_output(output), m_jobBytes(jobBytes) {}

    void OnStage(flow::Stage stage) override;
    void OnIdentified(const flow::IdentifyOutcome &outcome) override;
    void OnFileKind(flow::FileKind kind) override;
    void OnProgress(const flow::ProgressEvent &event) override;
    void OnMessage(std::string_view text, std::string_view caption, flow::MessageIcon icon) override;
    void OnRefused(const flow::UpdateResult &result) override;
    void OnFinished(const flow::UpdateResult &result) override;

    // The text of the result line (and of the history's record): ResultText,
    // or who holds an instrument that could not be opened.
    std::string ResultTextOf(const flow::UpdateResult &result) const;

private:
    WorkerOutput &m_output;
    std::uint64_t m_jobBytes;
    flow::FileKind m_file = flow::FileKind::None;
    std::uint32_t m_lastCode = 0;
    // Who held the instrument when it could not be opened, empty when none.
    std::string m_holder;
};

// The event that ends an instrument's run, with text for people.
Finished FinishedOf(const flow::UpdateResult &result, std::string text);

}  // namespace cli
