// The flow's observer of one instrument's worker thread: its events become
// the command line's events (cli/events.h) for the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "cli/worker_output.h"
#include "wizard/update_observer.h"

namespace cli {

class CliUpdateObserver : public wizard::UpdateObserver {
public:
    // jobBytes: the bytes the whole job writes (and reads back).
    CliUpdateObserver(WorkerOutput &output, std::uint64_t jobBytes) : m_output(output), m_jobBytes(jobBytes) {}

    void OnStage(wizard::Stage stage) override;
    void OnIdentified(const wizard::IdentifyOutcome &outcome) override;
    void OnFileKind(wizard::FileKind kind) override;
    void OnProgress(const wizard::ProgressEvent &event) override;
    void OnMessage(std::string_view text, std::string_view caption, wizard::MessageIcon icon) override;
    void OnFinished(const wizard::UpdateResult &result) override;

    // The text of the result line (and of the history's record): ResultText,
    // or who holds an instrument that could not be opened.
    std::string ResultTextOf(const wizard::UpdateResult &result) const;

private:
    WorkerOutput &m_output;
    std::uint64_t m_jobBytes;
    wizard::FileKind m_file = wizard::FileKind::None;
    std::uint32_t m_lastCode = 0;
    // Who held the instrument when it could not be opened, empty when none.
    std::string m_holder;
};

// Human text of a finished run ("done", the failure's text).
std::string ResultText(const wizard::UpdateResult &result);

// The event that ends an instrument's run, with text for people.
Finished FinishedOf(const wizard::UpdateResult &result, std::string text);

}  // namespace cli
