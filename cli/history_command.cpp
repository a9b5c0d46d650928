// tidewell-cli history and status: what the update history holds, read
// only. history lists runs newest first; status tells, per instrument ever
// updated, how its last run ended and whether it needs updating again.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/help_texts.h"
#include "cli/history_access.h"
#include "cli/instrument_choice.h"
#include "cli/json_line.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"
#include "flow/update_observer.h"
#include "history/file_digest.h"
#include "history/run_csv.h"
#include "history/run_reader.h"
#include "history/time_text.h"
#include "texts/interrupted_text.h"

namespace cli {

namespace {

// In each entry the first flag says that the option takes a value and the second that it may be
// repeated. The range for limit starts at 1, so 0 is not a way to ask for all runs; leaving the
// option out is.
constexpr OptionSpec kHistoryOptions[] = {{"serial", true, true},
                                          {"since", true, false},
                                          {"limit", true, false, NumberRange{1, 1000000000, ""}},
                                          {"json"},
                                          {"csv"},
                                          {"history", true, false}};
// There is no serial option here: status reports on every instrument in the history.
constexpr OptionSpec kStatusOptions[] = {{"json"}, {"history", true, false}};

// The records keep the flow's FileKind values.
std::string FileKindName(int kind)
{
    // The cast checks nothing. Since recorded numbers are read back through it, giving the
    // FileKind values new numbers would put wrong names on runs already recorded.
    return std::string(to_string(static_cast<flow::FileKind>(kind)));
}

std::string FileJson(const history::FileRecord &file)
{
    JsonLine line;
    line.Add("kind", FileKindName(file.kind)).Add("path", file.path);
    // A size that was not recorded becomes null, so a reader can tell it from a recorded size of
    // 0.
    if (file.size) {
        line.Add("size", static_cast<std::int64_t>(*file.size));
    } else {
        line.AddRaw("size", "null");
    }
    line.Add("sha256", history::HexText(file.sha256)).Add("address", static_cast<std::int64_t>(file.address));
    return line.Text();
}

// Builds the one-line JSON object for a run, with the checkpoint, the result and the files nested
// inside it. The key names are what scripts read, so renaming one breaks them.
std::string RunJson(const history::RunRow &run)
{
    JsonLine line;
    // A run without an end time gets an empty text for "ended", while a missing result further
    // down becomes null. The two are tested separately, endedMs here and end there.
    line.Add("event", "run")
        .Add("id", run.id)
        .Add("started", history::IsoText(run.start.startedMs))
        .Add("ended", run.endedMs ? history::IsoText(*run.endedMs) : std::string())
        .Add("state", history::StateName(run.state))
        .Add("interrupted", run.interrupted)
        .Add("interrupted_while_writing", run.InterruptedWhileWriting())
        .Add("began_writing", run.beganWriting)
        .Add("complete", run.complete)
        .Add("update_again", history::NeedsUpdateAgain(run))
        .Add("serial", run.start.serial)
        .Add("maker", run.start.maker)
        .Add("model", run.start.model)
        .Add("version_before", run.start.versionBefore)
        .Add("version_after", run.versionAfter)
        .Add("front_end", run.start.frontEnd)
        .Add("host", run.start.host)
        .Add("user", run.start.user)
        .Add("program_version", run.start.programVersion)
        .Add("pid", run.start.process.pid)
        .Add("boot_id", run.start.process.bootId);
    // The nested object is already finished JSON, so it goes in with AddRaw; added as an ordinary
    // text value it would arrive as a string and not as an object.
    line.AddRaw("checkpoint", JsonLine()
                                  .Add("stage", run.checkpoint.stage)
                                  .Add("file", FileKindName(run.checkpoint.fileKind))
                                  .Add("written", static_cast<std::int64_t>(run.checkpoint.written))
                                  .Add("size", static_cast<std::int64_t>(run.checkpoint.size))
                                  .Add("percent", run.checkpoint.percent)
                                  .Add("at", history::IsoText(run.checkpoint.atMs))
                                  .Text());
    // The key "result" is written in both cases, so a reader finds it in each run and only has to
    // test it for null.
    if (run.end) {
        line.AddRaw("result", JsonLine()
                                  .Add("code", static_cast<std::int64_t>(run.end->code))
                                  .Add("name", run.end->codeName)
                                  .Add("outcome", run.end->outcome)
                                  .Add("exit_status", run.end->exitStatus)
                                  .Add("message", run.end->message)
                                  .Text());
    } else {
        line.AddRaw("result", "null");
    }
    // The array is put together by hand. With only "[" in it the length is 1 and no comma is
    // written; from the second file on the length is greater and a comma goes first. A run without
    // files gives "[]".
    std::string files = "[";
    for (const auto &file : run.files) {
        files += (files.size() > 1 ? "," : "") + FileJson(file);
    }
    line.AddRaw("files", files + "]");
    return line.Text();
}

// Shared by history and status. UpdateFailed stands here for a history that cannot be read, the
// status 3 of both help texts.
ExitStatus ReadFailed(std::string_view command, const history::Error &error)
{
    std::fprintf(stderr, "tidewell-cli %.*s: the update history cannot be read: %s\n", static_cast<int>(command.size()),
                 command.data(), error.text.c_str());
    return ExitStatus::UpdateFailed;
}

}  // namespace

// Checks the whole command line before it opens the history, so a usage error is reported even
// when the file could not be read. Then it reads the matching runs into memory and prints them in
// one of three forms: JSON lines, CSV or a table.
ExitStatus RunHistory(Words args, const CommandContext &)
{
    const Arguments arguments(args, kHistoryOptions);
    // Comes before the test for help, so a reported argument error wins over --help.
    if (!arguments.Error().empty()) {
        return UsageError("history", arguments.Error());
    }
    if (arguments.Help()) {
        std::fputs(HelpText("history").data(), stdout);
        return ExitStatus::Success;
    }
    if (!arguments.Operands().empty()) {
        return UsageError("history", "unexpected argument '" + arguments.Operands().front() + "'");
    }
    const bool json = arguments.Has("json");
    const bool csv = arguments.Has("csv");
    if (json && csv) {
        return UsageError("history", "give either --json or --csv, not both");
    }
    history::RunFilter filter;
    // All the names are checked before the first is used, so the loop below only meets names that
    // passed.
    if (const std::string problem = NamingProblem(arguments.Values("serial")); !problem.empty()) {
        return UsageError("history", problem);
    }
    // Runs are filtered by serial number, so a resource name is first reduced to the serial in it.
    // Without --serial the list stays empty.
    for (const auto &name : arguments.Values("serial")) {
        filter.serials.push_back(SerialInName(name));
    }
    if (const auto since = arguments.Value("since")) {
        filter.sinceMs = history::ParseTime(*since);
        // Without this test an unreadable time would leave sinceMs empty, the same as no --since
        // at all, and the command would list older runs as if they had been asked for.
        if (!filter.sinceMs) {
            return UsageError("history", "--since takes a time such as 2026-12-14, '2026-12-14 10:22', "
                                         "2026-12-14T10:22:05Z or @SECONDS");
        }
    }
    if (const auto limit = arguments.Number("limit")) {
        filter.limit = *limit;
    }
    std::vector<history::RunRow> runs;
    if (const history::Error error = history::ReadRuns(HistoryPath(arguments.Value("history")), filter, runs); error) {
        return ReadFailed("history", error);
    }
    if (json) {
        // With no runs this prints nothing at all, so a script sees zero lines and success; the
        // note about an empty history belongs to the table form.
        for (const auto &run : runs) {
            std::printf("%s\n", RunJson(run).c_str());
        }
    } else if (csv) {
        // A file or pipe gets the fields as recorded; a terminal must not
        // obey what an instrument or a file name put into them.
        const std::string text = history::RunsCsv(runs);
        std::fputs((::isatty(STDOUT_FILENO) == 1 ? TerminalCsv(text) : text).c_str(), stdout);
    } else if (!runs.empty()) {
        TextTable table(
            {"STARTED", "SERIAL", "MODEL", "VERSION", "FRONT END", "USER@HOST", "FILES", "RESULT", "UPDATE AGAIN"});
        for (const auto &run : runs) {
            std::string files;
            for (const auto &file : run.files) {
                // The separator goes in front of every name but the first, so two files read as
                // "first, second". A run without files is shown as "-" below.
                files += (files.empty() ? "" : ", ") + FileKindName(file.kind);
            }
            // The version column holds what the instrument reported before the update; the version
            // after it is in the JSON form.
            table.AddRow({history::MinuteText(run.start.startedMs), run.start.serial, run.start.model,
                          run.start.versionBefore, run.start.frontEnd, run.start.user + "@" + run.start.host,
                          files.empty() ? "-" : files, texts::RunResultCell(run),
                          history::NeedsUpdateAgain(run) ? "yes" : "no"});
        }
        std::fputs(table.Text().c_str(), stdout);
    } else {
        // The note goes to standard error, so standard output stays empty when nothing is
        // recorded. The command still succeeds.
        std::fputs("No update is recorded.\n", stderr);
    }
    // Writes out what is still buffered before the command returns its status.
    std::fflush(stdout);
    return ExitStatus::Success;
}

// Takes the same path as RunHistory, from arguments and help to reading and printing, but reads
// one record per instrument and offers no CSV.
ExitStatus RunStatus(Words args, const CommandContext &)
{
    const Arguments arguments(args, kStatusOptions);
    if (!arguments.Error().empty()) {
        return UsageError("status", arguments.Error());
    }
    if (arguments.Help()) {
        std::fputs(HelpText("status").data(), stdout);
        return ExitStatus::Success;
    }
    if (!arguments.Operands().empty()) {
        return UsageError("status", "unexpected argument '" + arguments.Operands().front() + "'");
    }
    history::RunReader reader;
    std::vector<history::InstrumentRecord> records;
    history::Error error = reader.Open(HistoryPath(arguments.Value("history")));
    // The instruments are read only after the file was opened; the one error variable then carries
    // the failure of either step.
    if (!error) {
        error = reader.Instruments(records);
    }
    if (error) {
        return ReadFailed("status", error);
    }
    if (arguments.Has("json")) {
        for (const auto &record : records) {
            // The last run supplies the descriptive fields and the result, while update_again and
            // interrupted are asked of the record, which also knows the last run that wrote. They
            // can therefore be true although the last run itself was merely refused. UpdateAgain()
            // is tested before lastWrite is dereferenced, as in LastWriteInterrupted.
            const history::RunRow &run = record.last;
            std::printf("%s\n", JsonLine()
                                    .Add("event", "instrument")
                                    .Add("serial", run.start.serial)
                                    .Add("maker", run.start.maker)
                                    .Add("model", run.start.model)
                                    .Add("version", run.start.versionBefore)
                                    .Add("last_update", history::IsoText(run.start.startedMs))
                                    .Add("result", texts::RunResultCell(run))
                                    .Add("interrupted", record.UpdateAgain() && record.lastWrite->interrupted)
                                    .Add("update_again", record.UpdateAgain())
                                    .Text()
                                    .c_str());
        }
    } else if (!records.empty()) {
        // The table is shorter than the JSON form: it leaves out the maker and the interrupted
        // flag.
        TextTable table({"SERIAL", "MODEL", "VERSION", "LAST UPDATE", "RESULT", "UPDATE AGAIN"});
        for (const auto &record : records) {
            const history::RunRow &run = record.last;
            table.AddRow({run.start.serial, run.start.model, run.start.versionBefore,
                          history::MinuteText(run.start.startedMs), texts::RunResultCell(run),
                          record.UpdateAgain() ? "yes" : "no"});
        }
        std::fputs(table.Text().c_str(), stdout);
    } else {
        std::fputs("No update is recorded.\n", stderr);
    }
    std::fflush(stdout);
    return ExitStatus::Success;
}

}  // namespace cli
