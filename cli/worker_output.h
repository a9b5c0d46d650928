// A worker thread's voice: events about its one instrument, posted to the
// main thread. While it exists, the thread's message boxes (the library's
// and the flow's) become Message events of that instrument, so they reach
// the right instrument's output and are never mixed with another's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/events.h"
#include "wizard/update_observer.h"

namespace cli {

class WorkerOutput {
public:
    WorkerOutput(EventChannel &channel, std::size_t instrument);
    ~WorkerOutput();
    WorkerOutput(const WorkerOutput &) = delete;
    WorkerOutput &operator=(const WorkerOutput &) = delete;

    void Start();
    void Identity(std::string maker, std::string model, std::string serial, std::string bootVersion);
    void Stage(std::string stage, std::string text, int fileKind, bool writing);
    // Posted at most every 50 ms, and always at the end (fraction 1).
    // written, verified: bytes of the job written and read back so far.
    void Progress(double fraction, std::uint64_t written, std::uint64_t verified, int fileKind);
    void Message(std::string caption, std::string text, wizard::MessageIcon icon);
    // outcome: a short name of how it ended ("success", "download-failed").
    void Result(std::int32_t code, std::string codeName, std::string text, ExitStatus exitStatus,
                std::string outcome, ResultVersions versions = {});

    // The presenter installed for the thread (a pf_presenter).
    static int Present(void *context, const char *text, const char *caption, unsigned style);

private:
    std::unique_ptr<Event> Make(EventKind kind) const;

    EventChannel &m_channel;
    std::size_t m_instrument;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

}  // namespace cli
