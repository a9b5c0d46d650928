// The main thread's loop while workers run: events to the reporter, the
// terminal redrawn a few times a second, and Ctrl+C handled as promised:
// the first press requests the run's stop (workers start nothing new); when
// no instrument is being written the program ends at once, otherwise it
// says, per instrument, what will still be written, and a second press
// within a few seconds abandons the run.
#pragma once

#include <cstddef>

#include "cli/events.h"
#include "cli/reporter.h"
#include "cli/run_stop.h"

namespace cli {

class InterruptSignals;

// Returns once every one of `count` instruments has posted its Result.
void RunEventLoop(EventChannel &channel, Reporter &reporter, InterruptSignals &signals, std::size_t count,
                  RunStop &stop);

}  // namespace cli
