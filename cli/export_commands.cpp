// One library export per command, its arguments one to one, for engineers
// who need exactly that call.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/event_loop.h"
#include "cli/file_check.h"
#include "cli/instrument_choice.h"
#include "cli/interrupt_signals.h"
#include "cli/lan_hosts.h"
#include "cli/parsed_command.h"
#include "cli/reporter.h"
#include "cli/run_stop.h"
#include "cli/terminal_text.h"
#include "cli/update_observer.h"
#include "cli/worker_output.h"
#include "flow/code_names.h"
#include "flow/job_progress.h"
#include "flow/thread_presenter.h"
#include "flow/write_gate.h"
#include "link/meterio.h"
#include "platform/window.h"
#include "romfeed/romfeed.h"
#include "texts/link_advice.h"
#include "texts/result_text.h"
#include "texts/stage_texts.h"

namespace cli {

namespace {

constexpr OptionSpec kOptions[] = {{"serial", true, false}, {"host", true, true}, {"json"}};

// Flash and Storage choose how JobProgress reads the library's messages, and their first operand
// is checked as a local file. NoProgress calls skip that check and get one stage posted by hand.
enum class ExportKind { Flash, Storage, NoProgress };

// Turns the library's progress messages of one call into events: the
// stages by the shared table, where the call stands and its bytes by
// JobProgress, as for an update.
class ExportProgress {
public:
    ExportProgress(WorkerOutput &output, ExportKind kind, std::uint64_t length, std::uint32_t writeSize)
        : m_output(output), m_kind(kind), m_progress(1)
    {
        // NoProgress also takes the Flash stream here, with the zero length and write size its
        // binder leaves in BoundExport.
        m_progress.BeginFile(length, writeSize,
                             kind == ExportKind::Storage ? flow::ProgressStream::Storage : flow::ProgressStream::Flash);
    }

    // The window's callback: context is the ExportProgress given to pf_window_create, so that
    // object must outlive the window. Messages other than WM_DOWNLOAD_PROGRESS are ignored, and
    // all of them are answered with 1.
    static intptr_t Proc(void *context, std::uint32_t message, uintptr_t wparam, intptr_t lparam)
    {
        if (message == WM_DOWNLOAD_PROGRESS) {
            static_cast<ExportProgress *>(context)->Handle(static_cast<std::uint32_t>(wparam), lparam);
        }
        return 1;
    }

private:
    void Handle(std::uint32_t code, intptr_t value)
    {
        const bool storage = m_kind == ExportKind::Storage;
        // Before the read-back, the storage stream's PROGRESS_READ and its
        // records on PROGRESS_VERIFY belong to the writing.
        const bool storageWrite =
            storage && !m_progress.ReadingBack() && (code == PROGRESS_READ || code == PROGRESS_VERIFY);
        // While a storage file is being written, both codes are looked up as PROGRESS_WRITE. A
        // PROGRESS_READ followed by a PROGRESS_VERIFY therefore stays in one write stage instead
        // of appearing to switch to reading and verifying.
        const texts::StageText text = texts::TextOfProgress(storageWrite ? std::uint32_t{PROGRESS_WRITE} : code);
        // A stage event is posted only when the name changes; a code without a name leaves the
        // current stage standing.
        if (!text.name.empty() && text.name != m_stage) {
            m_stage = text.name;
            m_output.Stage(std::string(text.name), std::string(text.text), flow::FileKind::None,
                           storageWrite ? std::uint32_t{PROGRESS_WRITE} : code);
        }
        // Only in this case is value a record pointer to take and free. The other branch passes on
        // the original code, not the PROGRESS_WRITE used for the stage text.
        if (storageWrite && code == PROGRESS_VERIFY) {
            m_progress.OnBlockSent(TakeRecord(reinterpret_cast<TransferProgressRecord *>(value)));
        } else {
            m_progress.OnProgress(code);
        }
        // Posted for every progress message, even one that began no stage, so the figures keep
        // moving within a stage.
        m_output.Progress(m_progress.Fraction(), m_progress.Written(), m_progress.Verified(), flow::FileKind::None);
    }

    // The share of the block a storage record tells; the record is ours
    // from the moment it arrives.
    static double TakeRecord(TransferProgressRecord *record)
    {
        // A piece record gives its own fraction, so 0.25 counts as a quarter of the block; any
        // other kind counts as the whole block, 1.0. A missing record or fraction counts as 0. The
        // fraction is a separate allocation and must be read and freed before the record that
        // points to it.
        if (record == nullptr) {
            return 0.0;
        }
        double share = 1.0;
        if (record->kind == TRANSFER_PROGRESS_PIECE) {
            share = record->piece.fraction != nullptr ? *record->piece.fraction : 0.0;
            std::free(record->piece.fraction);
        }
        std::free(record);
        return share;
    }

    WorkerOutput &m_output;
    ExportKind m_kind;
    flow::JobProgress m_progress;
    // A view kept from one message to the next, so the stage table's names must stay in memory
    // that long.
    std::string_view m_stage;
};

using ExportCall = std::function<std::int32_t(std::int32_t connection, pf_window *window)>;

// A call bound to its operands, and what it writes (for its progress): the
// bytes, and the write size of a flash download.
struct BoundExport {
    // Left empty by a binder that refuses its operands; Export tests this before using the other
    // fields.
    ExportCall call;
    std::uint64_t length = 0;
    std::uint32_t writeSize = 0;
};
using ExportBinder = std::function<BoundExport(const std::vector<std::string> &, std::string &)>;

// The worker thread's whole job: open the instrument, make the one call if no stop came first,
// close, and post the result. Each path ends in exactly one Finished event, because RunEventLoop
// counts these to know when to return. The references belong to Export, which joins the thread
// before they go away.
void RunExportWorker(EventChannel &channel, const FoundInstrument &instrument, ExportKind kind, std::uint64_t length,
                     std::uint32_t writeSize, const ExportCall &call, RunStop &stop)
{
    // The run has a single instrument, so index 0 is used here and for the stop watch, matching
    // RunStop stop(1) and the count of 1 given to RunEventLoop.
    WorkerOutput output(channel, 0);
    output.Start();
    // The library's boxes become the instrument's messages, as in an update.
    CliUpdateObserver messages(output, length);
    const flow::ThreadPresenter presenter(messages);
    // The call cannot be cut short: a stop keeps it from beginning, or it
    // runs to its end.
    flow::WriteGate gate;
    gate.Plan({flow::FileKind::None});
    std::stop_source run;
    // The callback reads gate, possibly while the call is running. gate and run are declared first
    // so that they are destroyed after the watch.
    const RunStop::Watch watch(stop, 0, run, [&gate] { return gate.Point(); });
    std::int32_t connection = -1;
    if (const std::int32_t opened = MioInitialize(instrument.wireKind, instrument.address.c_str(), &connection);
        opened != MIO_OK) {
        // Nothing was opened, so this path returns without MioFinish. The link's error code is
        // shown with its number.
        output.Finish({opened,
                       std::string(flow::LinkErrorName(opened)),
                       true,
                       "not-opened",
                       "cannot open the instrument: " + std::string(texts::LinkErrorText(opened)),
                       ExitStatus::UpdateFailed,
                       {}});
        return;
    }
    ExportProgress progress(output, kind, length, writeSize);
    pf_window *window = pf_window_create(&ExportProgress::Proc, &progress);
    // No progress messages are expected from this kind, so its only stage is announced here,
    // before the call blocks.
    if (kind == ExportKind::NoProgress) {
        output.Stage("flash-write", "Writing.", flow::FileKind::None);
    }
    std::int32_t result = ROMFEED_OK;
    // Begin answers whether the call may still start. When it says no, the call and End are both
    // skipped and the result below is Stopped.
    const bool begun = gate.Begin(run.get_token());
    if (begun) {
        result = call(connection, window);
        gate.End();
    }
    // The window goes before progress, which its callback points to. The connection is closed
    // before the result is posted, so a Finished event means the instrument has been let go.
    pf_window_destroy(window);
    MioFinish(connection);
    if (!begun) {
        flow::UpdateResult stopped;
        stopped.outcome = flow::UpdateOutcome::Stopped;
        stopped.exitStatus = ExitStatus::UpdateFailed;
        output.Finish(FinishedOf(stopped, texts::ResultText(stopped)));
        return;
    }
    const bool ok = result == ROMFEED_OK;
    output.Finish({result,
                   std::string(flow::RomfeedResultName(result)),
                   true,
                   ok ? "success" : "failed",
                   ok ? "done" : "the call failed",
                   ok ? ExitStatus::Success : ExitStatus::UpdateFailed,
                   {}});
}

ExitStatus Export(std::string_view command, const Arguments &arguments, const CommandContext &context,
                  std::size_t operands, ExportKind kind, const ExportBinder &bind, bool &summarized);

ExitStatus RunExport(std::string_view command, Words args, const CommandContext &context, std::size_t operands,
                     ExportKind kind, const ExportBinder &bind)
{
    return RunParsedCommand(command, args, kOptions, [&](const Arguments &arguments, bool &summarized) {
        return Export(command, arguments, context, operands, kind, bind, summarized);
    });
}

// Checks run from cheapest to dearest: options, operand count, operand values, local file, and
// only then the search for an instrument. Every refusal returns before the worker thread exists
// and leaves summarized untouched.
ExitStatus Export(std::string_view command, const Arguments &arguments, const CommandContext &context,
                  std::size_t operands, ExportKind kind, const ExportBinder &bind, bool &summarized)
{
    if (arguments.HasEmptyValue("serial")) {
        return UsageError(command, "--serial needs a serial number, not an empty text");
    }
    if (const std::string problem = NamingProblem(arguments.Values("serial")); !problem.empty()) {
        return UsageError(command, problem);
    }
    // Must come before ChooseOneInstrument below, which is handed only the serial numbers.
    if (const std::string problem = AddLanHosts(arguments.Values("host")); !problem.empty()) {
        return UsageError(command, problem);
    }
    // The binders index their operands without checking, so the count must be settled first. Two
    // words for download-file give "expects 3 arguments, got 2"; none for flash-write gives
    // "expects 1 argument, got 0".
    if (arguments.Operands().size() != operands) {
        return UsageError(command, "expects " + std::to_string(operands) + " argument" + (operands == 1 ? "" : "s") +
                                       ", got " + std::to_string(arguments.Operands().size()));
    }
    std::string problem;
    const BoundExport bound = bind(arguments.Operands(), problem);
    if (!bound.call) {
        return UsageError(command, problem);
    }
    // The local file, before an instrument is looked for.
    if (kind != ExportKind::NoProgress) {
        if (const auto refused = CheckFileToSend(command, arguments.Operands().front())) {
            return *refused;
        }
    }
    // Stays empty without --serial, which leaves the choice to ChooseOneInstrument.
    std::vector<std::string> serials;
    if (auto serial = arguments.Value("serial")) {
        serials.push_back(*serial);
    }
    const Choice choice = ChooseOneInstrument(serials);
    // Only a usage problem gets the hint to --help; any other failure prints its text alone and
    // keeps its own exit status.
    if (choice.status == ExitStatus::Usage) {
        return UsageError(command, choice.problem);
    }
    if (choice.status != ExitStatus::Success) {
        std::fprintf(stderr, "%s\n", TerminalText(choice.problem).c_str());
        return choice.status;
    }
    const FoundInstrument &instrument = choice.instruments.front();
    EventChannel channel;
    Reporter reporter(ChooseOutputMode(arguments.Has("json")), std::string(command), {instrument.serial},
                      StandardStreams());
    reporter.SetResources({instrument.resource});
    RunStop stop(1);
    // The thread captures by reference, so everything it uses is declared above it and lives until
    // the join.
    std::thread worker(
        [&] { RunExportWorker(channel, instrument, kind, bound.length, bound.writeSize, bound.call, stop); });
    // A signal that ends the run still leaves its summary line.
    const InterruptSignals::LastWords lastWords([&reporter](int signal) { reporter.Abandon(signal); });
    // Dereferences context.signals, which is null by default, so the caller must have set it. The
    // loop also drains the channel; without it a worker could block in Post once the pipe is full.
    RunEventLoop(channel, reporter, *context.signals, 1, stop);
    // The loop has already seen the Finished event, so this waits only for the worker's own
    // cleanup.
    worker.join();
    summarized = true;
    return reporter.Finish();
}

}  // namespace

ExitStatus RunDownloadFile(Words args, const CommandContext &context)
{
    // Both numbers are parsed before either is judged, and a bad ADDRESS is reported first.
    // ADDRESS may be 0, but a WRITE_SIZE of 0 is refused.
    return RunExport(
        "download-file", args, context, 3, ExportKind::Flash,
        [](const std::vector<std::string> &operands, std::string &problem) -> BoundExport {
            const auto address = ParseAddress(operands[1]);
            const auto writeSize = ParseAddress(operands[2]);
            if (!address) {
                problem = "ADDRESS '" + operands[1] + "' is not a 32-bit number";
                return {};
            }
            if (!writeSize || *writeSize == 0) {
                problem = "WRITE_SIZE '" + operands[2] + "' is not a number from 1 up";
                return {};
            }
            const std::string &path = operands[0];
            // Address 0 reads the file as an S-record image.
            const std::uint64_t length =
                *address == 0 ? flow::ImageExtentOfFile(path.c_str()) : flow::SizeOfFile(path.c_str());
            // The captures are copies, so the call does not depend on the operand list it was
            // built from.
            return {[path, address = *address, writeSize = *writeSize](std::int32_t connection, pf_window *window) {
                        return downloadFile(connection, path.c_str(), address, writeSize, window);
                    },
                    length, *writeSize};
        });
}

ExitStatus RunDownloadFileEx(Words args, const CommandContext &context)
{
    return RunExport("download-file-ex", args, context, 3, ExportKind::Storage,
                     [](const std::vector<std::string> &operands, std::string &) -> BoundExport {
                         // The three words go to the library unexamined and in the order given.
                         // The write size stays 0, since only a flash download has one.
                         return {[operands](std::int32_t connection, pf_window *window) {
                                     return downloadFileEx(connection, operands[0].c_str(), operands[1].c_str(),
                                                           operands[2].c_str(), window);
                                 },
                                 flow::SizeOfFile(operands[0].c_str())};
                     });
}

ExitStatus RunDownloadFpgaFile(Words args, const CommandContext &context)
{
    return RunExport("download-fpga-file", args, context, 3, ExportKind::Storage,
                     [](const std::vector<std::string> &operands, std::string &) -> BoundExport {
                         return {[operands](std::int32_t connection, pf_window *window) {
                                     return downloadFPGAFile(connection, operands[0].c_str(), operands[1].c_str(),
                                                             operands[2].c_str(), window);
                                 },
                                 flow::SizeOfFile(operands[0].c_str())};
                     });
}

ExitStatus RunFlashWrite(Words args, const CommandContext &context)
{
    return RunExport("flash-write", args, context, 1, ExportKind::NoProgress,
                     [](const std::vector<std::string> &operands, std::string &) -> BoundExport {
                         // The window is ignored because FlashWrite takes none. Length and write
                         // size keep their zero defaults.
                         return {[operands](std::int32_t connection, pf_window *) {
                             return FlashWrite(connection, operands[0].c_str());
                         }};
                     });
}

ExitStatus UsageError(std::string_view command, std::string_view what)
{
    // what may quote the user's words: shown escaped.
    const std::string shown = TerminalText(what);
    // A string_view need not end in a null, so its length is passed as the precision, which printf
    // requires to be an int. The command 'flash-write' begins the line "tidewell-cli flash-write:
    // "; an empty command drops the extra space and gives "tidewell-cli: ".
    std::fprintf(stderr, "tidewell-cli%s%.*s: %s\nTry 'tidewell-cli%s%.*s --help'.\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data(), shown.c_str(), command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data());
    return ExitStatus::Usage;
}

}  // namespace cli
