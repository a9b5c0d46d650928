// Faults the simulated instrument can be told to show, from the command line
// or from a test in the same process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/command_table.h"

namespace sim {

// Which arrivals of a command a fault applies to: every one (nth 0), only the
// nth, or the nth and every later one.
struct CommandTrigger {
    CommandKey key;
    std::uint64_t nth = 0;
    bool and_later = false;
    int code = 0;            // error faults: the error number reported
    std::uint64_t seen = 0;  // arrivals counted so far

    // Counts one arrival of `command` and tells whether the fault fires.
    bool fires(CommandKey command);
};

// "HEADER[@N[+]]" for break, refuse and hang-up, "HEADER[@N[+]]=CODE" for errors
// (HEADER as the instrument would read it, e.g. ":DUMPBIN?", "*idn?").
// nullopt with the reason in `why` when the text is not understood.
std::optional<CommandTrigger> parse_trigger(std::string_view text, bool with_code, std::string &why);

struct Faults {
    std::vector<CommandTrigger> break_at;  // close the connection when it arrives
    std::vector<CommandTrigger> refuse;    // swallow it and the rest of its message, never answer
    std::vector<CommandTrigger> error_at;  // do not execute it, report the code
    // Carry out its message as usual, deliver the reply (if any), then close
    // the connection. The host's end can no longer write from the moment the
    // reply's last frame goes out, so its next command fails to send at once
    // rather than vanishing into a socket that is about to close. A command
    // without a reply closes the connection as soon as its message has run.
    std::vector<CommandTrigger> hang_up_after;

    // Block replies of the read-back queries (:DUMPBIN?, :FILE:READ:EXECute?).
    std::optional<std::uint64_t> corrupt_byte;  // invert this data byte
    std::int64_t announce_delta = 0;            // announce this many bytes more (or fewer)
    std::uint64_t extra_bytes = 0;              // send this many bytes beyond the announced ones
    std::optional<std::uint64_t> break_after;   // close after this many data bytes

    bool carriage_return = false;                // "\r\n" ends replies
    std::chrono::milliseconds reply_delay{0};    // a reply becomes readable this much later
    std::chrono::milliseconds frame_latency{0};  // every frame each way
    std::uint64_t bytes_per_second = 0;          // link pace; 0 = as fast as the socket goes
};

}  // namespace sim
