// A worker thread's voice: events about its one instrument, posted to the
// main thread, so that its messages (the flow's, and the library's through
// the flow's presenter) reach the right instrument's output and are never
// mixed with another's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/events.h"
#include "flow/update_observer.h"

namespace cli {

class WorkerOutput {
public:
    WorkerOutput(EventChannel &channel, std::size_t instrument);
    WorkerOutput(const WorkerOutput &) = delete;
    WorkerOutput &operator=(const WorkerOutput &) = delete;

    void Start();
    void Identity(std::string maker, std::string model, std::string serial, std::string bootVersion);
    void Stage(std::string name, std::string text, flow::FileKind file, std::uint32_t progressCode = 0);
    // Posted at most every 50 ms, and always at the end (fraction 1).
    // written, verified: bytes of the job written and read back so far.
    void Progress(double fraction, std::uint64_t written, std::uint64_t verified, flow::FileKind file);
    void Message(std::string caption, std::string text, flow::MessageIcon icon);
    // The last event of the instrument.
    void Finish(Finished result);

private:
    void Post(EventBody body);

    EventChannel &m_channel;
    std::size_t m_instrument;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

}  // namespace cli
