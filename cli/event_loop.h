// The main thread's loop while workers run: events to the reporter, the
// terminal redrawn a few times a second, and Ctrl+C handled as promised:
// before anything is written the run stops at once; while an instrument is
// written the first press says so, and a second press within a few seconds
// abandons the run.
#pragma once

#include <atomic>
#include <cstddef>

#include "cli/events.h"
#include "cli/reporter.h"

namespace cli {

class InterruptSignals;

// Set by the loop on the first Ctrl+C: workers start nothing new.
struct StopRequest {
    std::atomic<bool> requested{false};
};

// Returns once every one of `count` instruments has posted its Result.
void RunEventLoop(EventChannel &channel, Reporter &reporter, InterruptSignals &signals, std::size_t count,
                  StopRequest &stop);

}  // namespace cli
