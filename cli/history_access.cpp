/*
 * Connects the command line to the update history: it chooses and prepares the file before an
 * update, ties a worker's recorder to that worker's output, and reads back what was recorded. The
 * path from PrepareHistoryForUpdate is the one to hand to RecorderSetupFor, and the map from
 * ReadInstrumentRecords serves both lookups by serial number.
 */
#include "cli/history_access.h"

#include <cstdio>

#include "cli/update_observer.h"
#include "cli/worker_output.h"
#include "history/history_file.h"
#include "history/run_reader.h"
#include "texts/history_problem_text.h"
#include "texts/interrupted_text.h"
#include "texts/result_text.h"

namespace cli {

std::string HistoryPath(const std::optional<std::string> &option)
{
    return history::ChooseHistoryPath(option);
}

std::optional<std::string> PrepareHistoryForUpdate(const std::string &path, bool required)
{
    const history::Preparation preparation = history::PrepareHistory(path);
    if (preparation.state == history::Preparation::State::Ready) {
        return path;
    }
    if (!preparation.Usable()) {
        if (required) {
            std::fprintf(stderr,
                         "tidewell-cli update: the update history cannot be written (%s); nothing was "
                         "written to any instrument\n",
                         preparation.warning.c_str());
            return std::nullopt;
        }
        std::fprintf(stderr,
                     "tidewell-cli: warning: the update history cannot be written (%s); updating without "
                     "it\n",
                     preparation.warning.c_str());
        // An empty path means going on without a record; nullopt above means that the update must
        // not start.
        return std::string();
    }
    std::fprintf(stderr, "tidewell-cli: warning: %s\n", preparation.warning.c_str());
    return path;
}

record::RecorderSetup RecorderSetupFor(const std::string &recordPath, bool required, WorkerOutput &output)
{
    record::RecorderSetup setup;
    setup.historyPath = recordPath;
    setup.frontEnd = record::kFrontEndCommandLine;
    setup.programVersion = TIDEWELL_VERSION;
    setup.required = required;
    // The lambda keeps a reference to output, so the worker's output has to outlive the setup and
    // whatever copies its warn function.
    setup.warn = [&output](const flow::HistoryProblem &problem) {
        output.Message("Tidewell", texts::HistoryProblemText(problem), flow::MessageIcon::Warning);
    };
    setup.resultText = [](const flow::UpdateResult &result) { return texts::ResultText(result); };
    return setup;
}

InstrumentRecords ReadInstrumentRecords(const std::string &path)
{
    InstrumentRecords bySerial;
    history::RunReader reader;
    std::vector<history::InstrumentRecord> records;
    history::Error error = reader.Open(path);
    if (!error) {
        error = reader.Instruments(records);
    }
    if (error) {
        std::fprintf(stderr, "tidewell-cli: warning: the update history cannot be read (%s)\n", error.text.c_str());
        return bySerial;
    }
    for (auto &record : records) {
        // The serial is copied out before the record that holds it is moved into the map. If a
        // serial came twice, emplace would keep the first record.
        std::string serial = record.last.start.serial;
        bySerial.emplace(std::move(serial), std::move(record));
    }
    return bySerial;
}

std::string LastUpdateCell(const InstrumentRecords &records, const std::string &serial)
{
    const auto found = records.find(serial);
    if (found == records.end()) {
        return "-";
    }
    if (std::string cell = texts::UpdateAgainCell(found->second); !cell.empty()) {
        return cell;
    }
    return texts::RunResultCell(found->second.last);
}

bool LastWriteInterrupted(const InstrumentRecords &records, const std::string &serial)
{
    const auto found = records.find(serial);
    // The order matters: the end iterator is ruled out first, and lastWrite is dereferenced only
    // once UpdateAgain() is true, which is taken to mean that there is a last write.
    return found != records.end() && found->second.UpdateAgain() && found->second.lastWrite->interrupted;
}

}  // namespace cli
