// What the worker threads tell the main thread about their instruments.
// Workers post events through an EventChannel; only the main thread reads
// them and writes the output, so lines of different instruments never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/exit_status.h"

namespace cli {

enum class EventKind {
    Start,     // the worker began with the instrument
    Identity,  // maker, model, serial, boot version known
    Stage,     // a new stage: stage (short name) and text
    Progress,  // fraction of the whole job, bytes done
    Message,   // a message box of the library or the flow: caption, text, icon
    Result,    // the end: code, codeName, exit status
};

// The versions of a result: "*IDN?" before the update, and after the reboot
// when its confirmation was asked for.
struct ResultVersions {
    std::string before;
    bool confirmAsked = false;
    bool confirmed = false;
    std::string after;  // empty unless confirmed
};

struct Event {
    EventKind kind = EventKind::Start;
    std::size_t instrument = 0;  // index into the run's instruments
    std::string stage;           // Stage: short name ("write"); Message: icon; Result: outcome
    std::string text;            // Stage, Message, Result: human text
    std::string caption;         // Message
    std::string maker, model, serial, bootVersion;  // Identity
    int fileKind = 0;            // Stage, Progress: 1 boot file, 2 firmware file, 0 none
    double fraction = 0;         // Progress: 0..1 of the whole job
    std::uint64_t written = 0;   // Progress: bytes of the job written so far
    std::uint64_t verified = 0;  // Progress: bytes of the job read back so far
    std::int32_t code = 0;       // Result
    std::string codeName;        // Result
    ExitStatus exitStatus = ExitStatus::Success;  // Result
    ResultVersions versions;     // Result
    bool writing = false;        // Stage: the instrument's flash or storage is being written
};

// A pipe carrying event pointers: a write of one pointer is atomic, so any
// number of workers may post without a lock; the reader takes ownership.
class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel &) = delete;
    EventChannel &operator=(const EventChannel &) = delete;

    bool Valid() const { return m_read >= 0; }
    int Fd() const { return m_read; }

    // Any thread. Blocks while the pipe is full (the main thread drains it).
    void Post(std::unique_ptr<Event> event);

    // Main thread: the next event, null when none is waiting.
    std::unique_ptr<Event> Take();

private:
    int m_read = -1;
    int m_write = -1;
};

}  // namespace cli
