// What the worker threads tell the main thread about their instruments.
// Workers post events through an EventChannel; only the main thread reads
// them and writes the output, so lines of different instruments never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "cli/exit_status.h"
#include "flow/update_observer.h"

namespace cli {

// The worker began with the instrument.
struct Started {};

// Maker, model, serial and boot version as the instrument reported them.
struct Identified {
    std::string maker;
    std::string model;
    std::string serial;
    std::string bootVersion;
};

// A new stage of the work.
struct StageBegun {
    std::string name;  // for machines: "write"
    std::string text;  // for people: "Transmitting (write)."
    flow::FileKind file = flow::FileKind::None;
    // The library's progress code that began it (PROGRESS_WRITE, ...); 0
    // for the flow's own stages.
    std::uint32_t progressCode = 0;
};

// Where the whole job stands.
struct Progressed {
    double fraction = 0;         // 0..1 of the whole job
    std::uint64_t written = 0;   // bytes of the job written so far
    std::uint64_t verified = 0;  // bytes of the job read back so far
    // The file being sent; None keeps the one the last stage named.
    flow::FileKind file = flow::FileKind::None;
};

// A message box of the library or the flow.
struct Message {
    std::string caption;
    std::string text;
    flow::MessageIcon icon = flow::MessageIcon::Information;
};

// The versions of a result: "*IDN?" before the update, and after the reboot
// when its confirmation was asked for.
struct ResultVersions {
    std::string before;
    bool confirmAsked = false;
    bool confirmed = false;
    std::string after;  // empty unless confirmed
};

// The end of the instrument's work; always its last event.
struct Finished {
    std::int32_t code = 0;
    std::string codeName;  // "ROMFEED_VERIFY", "PACKAGE_MISMATCH"
    // The code is a library's (a download or export ran, or all went
    // well) and is shown with its number; false for a refusal before any
    // download, which its name alone says.
    bool numbered = true;
    std::string outcome;  // how it ended, for machines: "success", "download-failed"
    std::string text;     // for people
    ExitStatus exitStatus = ExitStatus::Success;
    ResultVersions versions;
};

// A line for people about the whole run rather than one instrument (a
// warning of the program), told in the order of the events around it.
struct Notice {
    std::string text;
};

using EventBody = std::variant<Started, Identified, StageBegun, Progressed, Message, Finished, Notice>;

struct Event {
    std::size_t instrument = 0;  // index into the run's instruments (any one for a Notice)
    EventBody body;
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
