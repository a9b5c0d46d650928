// The update history as tidewell-cli uses it: which file (--history PATH,
// else TIDEWELL_HISTORY, else the user's state folder), getting it ready
// before an update, the recorder of each worker, and the last run of each
// instrument for the columns of list and check.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/records.h"
#include "wizard/history_recorder.h"

namespace cli {

class WorkerOutput;

// The history file: the option's value when given, else the default.
std::string HistoryPath(const std::optional<std::string> &option);

// Gets the file ready for the workers. A problem is told once on standard
// error; the return is the path the workers record into, empty when nothing
// can be recorded. required: a problem is an error (nullopt).
std::optional<std::string> PrepareHistoryForUpdate(const std::string &path, bool required);

// The recorder's setup for one worker: its warnings go to the worker's
// output as warning messages.
wizard::RecorderSetup RecorderSetupFor(const std::string &recordPath, bool required, WorkerOutput &output);

// The last run of each serial number that has one. A history that cannot be
// read is told once on standard error and reads as empty.
std::map<std::string, history::RunRow> LastRuns(const std::string &path);

// The column of list and check: "interrupted: firmware file 43 %", the last
// run's outcome, or "-".
std::string LastUpdateCell(const std::map<std::string, history::RunRow> &runs, const std::string &serial);

}  // namespace cli
