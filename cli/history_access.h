// The update history as tidewell-cli uses it: which file (--history PATH,
// else TIDEWELL_HISTORY, else the user's state folder), getting it ready
// before an update, the recorder of each worker, and what the history says
// of each instrument for the columns of list and check.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/records.h"
#include "history/run_reader.h"
#include "record/history_recorder.h"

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
record::RecorderSetup RecorderSetupFor(const std::string &recordPath, bool required, WorkerOutput &output);

// What the history says of each serial number that has a run. A history
// that cannot be read is told once on standard error and reads as empty.
using InstrumentRecords = std::map<std::string, history::InstrumentRecord>;
InstrumentRecords ReadInstrumentRecords(const std::string &path);

// The column of list and check: what calls for another update
// ("interrupted: firmware file 43 %"), else the last run's outcome, else "-".
std::string LastUpdateCell(const InstrumentRecords &records, const std::string &serial);

// Whether the instrument's last write was cut off and calls for another update.
bool LastWriteInterrupted(const InstrumentRecords &records, const std::string &serial);

}  // namespace cli
