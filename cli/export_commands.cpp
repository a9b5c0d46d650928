// One library export per command, its arguments one to one, for engineers
// who need exactly that call.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cli/arguments.h"
#include "wizard/code_names.h"
#include "cli/commands.h"
#include "cli/event_loop.h"
#include "cli/file_check.h"
#include "cli/instrument_choice.h"
#include "cli/interrupt_signals.h"
#include "cli/parsed_command.h"
#include "cli/reporter.h"
#include "cli/terminal_text.h"
#include "cli/worker_output.h"
#include "link/meterio.h"
#include "platform/window.h"
#include "romfeed/romfeed.h"

namespace cli {

namespace {

constexpr OptionSpec kOptions[] = {{"serial", true, false}, {"json"}};

enum class ExportKind { Flash, Storage, NoProgress };

// Turns the library's progress messages of one call into events.
class ExportProgress {
public:
    ExportProgress(WorkerOutput &output, ExportKind kind, std::uint64_t fileSize)
        : m_output(output), m_kind(kind), m_fileSize(fileSize)
    {
    }

    static intptr_t Proc(void *context, std::uint32_t message, uintptr_t wparam, intptr_t lparam)
    {
        if (message == WM_DOWNLOAD_PROGRESS) {
            static_cast<ExportProgress *>(context)->Handle(static_cast<int>(wparam), lparam);
        }
        return 1;
    }

private:
    void StageOnce(int code, const char *stage, const char *text)
    {
        if (code != m_lastStage) {
            m_lastStage = code;
            m_output.Stage(stage, text, 0, true);
        }
    }

    void Points(intptr_t value)
    {
        // downloadFile's values make up 570 points per file (romfeed.h).
        m_points += static_cast<std::uint64_t>(std::max<intptr_t>(value, 0));
        const double fraction = std::min(1.0, static_cast<double>(m_points) / 570.0);
        m_output.Progress(fraction, static_cast<std::uint64_t>(fraction * static_cast<double>(m_fileSize)), 0);
    }

    void Handle(int code, intptr_t value)
    {
        const bool storage = m_kind == ExportKind::Storage;
        switch (code) {
        case PROGRESS_PREPARE:
            StageOnce(code, "prepare", "The data transfer is begun.");
            break;
        case PROGRESS_FILE_READ:
            StageOnce(code, "read-file", "File reading.");
            break;
        case PROGRESS_WRITE:
            StageOnce(code, "write", "Transmitting (write).");
            if (!storage) {
                Points(value);
            }
            break;
        case PROGRESS_READ:
            if (storage && !m_readRequested) {
                StageOnce(code, "write", "Transmitting (write).");
            } else {
                StageOnce(code, "read-back", "Transmitting (read).");
                if (!storage) {
                    Points(value);
                }
            }
            break;
        case PROGRESS_VERIFY:
            if (storage && !m_readRequested) {
                Piece(reinterpret_cast<TransferProgressRecord *>(value));
            } else {
                StageOnce(code, "verify", "Verify beginning.");
                if (!storage) {
                    Points(value);
                } else {
                    m_output.Progress(1.0, m_fileSize, 0);
                }
            }
            break;
        case PROGRESS_STORED:
            StageOnce(code, "stored", "Stored.");
            break;
        case PROGRESS_READ_REQUESTED:
            m_readRequested = true;
            StageOnce(code, "read-back", "Transmitting (read).");
            break;
        default:
            break;
        }
    }

    // A storage record is ours from the moment it arrives.
    void Piece(TransferProgressRecord *record)
    {
        if (record == nullptr) {
            return;
        }
        if (record->kind == TRANSFER_PROGRESS_PIECE) {
            const double fraction = record->piece.fraction != nullptr ? *record->piece.fraction : 0.0;
            // Writing is most of the work: the read-back makes up the rest.
            m_output.Progress(fraction * 0.5, static_cast<std::uint64_t>(fraction * static_cast<double>(m_fileSize)),
                              0);
            std::free(record->piece.fraction);
        } else {
            m_output.Progress(0.5, m_fileSize, 0);
        }
        std::free(record);
    }

    WorkerOutput &m_output;
    ExportKind m_kind;
    std::uint64_t m_fileSize;
    std::uint64_t m_points = 0;
    int m_lastStage = -1;
    bool m_readRequested = false;
};

std::uint64_t FileSize(const std::string &path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

using ExportCall = std::function<std::int32_t(std::int32_t connection, pf_window *window)>;

void RunExportWorker(EventChannel &channel, const FoundInstrument &instrument, ExportKind kind,
                     std::uint64_t fileSize, const ExportCall &call)
{
    WorkerOutput output(channel, 0);
    output.Start();
    std::int32_t connection = -1;
    if (const std::int32_t opened = MioInitialize(MIO_WIRE_USB, instrument.address.c_str(), &connection);
        opened != MIO_OK) {
        output.Result(opened, std::string(wizard::LinkErrorName(opened)),
                      "cannot open the instrument: " + std::string(wizard::LinkErrorText(opened)),
                      StatusValue(ExitStatus::UpdateFailed), "not-opened");
        return;
    }
    ExportProgress progress(output, kind, fileSize);
    pf_window *window = pf_window_create(&ExportProgress::Proc, &progress);
    if (kind == ExportKind::NoProgress) {
        output.Stage("flash-write", "Writing.", 0, true);
    }
    const std::int32_t result = call(connection, window);
    pf_window_destroy(window);
    MioFinish(connection);
    output.Result(result, std::string(wizard::RomfeedResultName(result)), result == ROMFEED_OK ? "done" : "the call failed",
                  StatusValue(result == ROMFEED_OK ? ExitStatus::Success : ExitStatus::UpdateFailed),
                  result == ROMFEED_OK ? "success" : "failed");
}

ExitStatus Export(std::string_view command, const Arguments &arguments, const CommandContext &context,
                  std::size_t operands, ExportKind kind,
                  const std::function<ExportCall(const std::vector<std::string> &, std::string &)> &bind,
                  bool &summarized);

ExitStatus RunExport(std::string_view command, Words args, const CommandContext &context, std::size_t operands,
                     ExportKind kind, const std::function<ExportCall(const std::vector<std::string> &, std::string &)> &bind)
{
    return RunParsedCommand(command, args, kOptions, [&](const Arguments &arguments, bool &summarized) {
        return Export(command, arguments, context, operands, kind, bind, summarized);
    });
}

ExitStatus Export(std::string_view command, const Arguments &arguments, const CommandContext &context,
                  std::size_t operands, ExportKind kind,
                  const std::function<ExportCall(const std::vector<std::string> &, std::string &)> &bind,
                  bool &summarized)
{
    if (arguments.HasEmptyValue("serial")) {
        return UsageError(command, "--serial needs a serial number, not an empty text");
    }
    if (arguments.Operands().size() != operands) {
        return UsageError(command, "expects " + std::to_string(operands) + " argument" + (operands == 1 ? "" : "s") +
                                       ", got " + std::to_string(arguments.Operands().size()));
    }
    std::string problem;
    const ExportCall call = bind(arguments.Operands(), problem);
    if (!call) {
        return UsageError(command, problem);
    }
    // The local file, before an instrument is looked for.
    if (kind != ExportKind::NoProgress) {
        if (const auto refused = CheckFileToSend(command, arguments.Operands().front())) {
            return *refused;
        }
    }
    std::vector<std::string> serials;
    if (auto serial = arguments.Value("serial")) {
        serials.push_back(*serial);
    }
    const Choice choice = ChooseOneInstrument(serials);
    if (choice.status == ExitStatus::Usage) {
        return UsageError(command, choice.problem);
    }
    if (choice.status != ExitStatus::Success) {
        std::fprintf(stderr, "%s\n", TerminalText(choice.problem).c_str());
        return choice.status;
    }
    const FoundInstrument &instrument = choice.instruments.front();
    EventChannel channel;
    Reporter reporter(ChooseOutputMode(arguments.Has("json")), std::string(command), {instrument.serial});
    StopRequest stop;
    const std::uint64_t fileSize = kind == ExportKind::NoProgress ? 0 : FileSize(arguments.Operands().front());
    std::thread worker([&] { RunExportWorker(channel, instrument, kind, fileSize, call); });
    RunEventLoop(channel, reporter, *context.signals, 1, stop);
    worker.join();
    summarized = true;
    return reporter.Finish();
}

}  // namespace

ExitStatus RunDownloadFile(Words args, const CommandContext &context)
{
    return RunExport("download-file", args, context, 3, ExportKind::Flash,
                     [](const std::vector<std::string> &operands, std::string &problem) -> ExportCall {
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
                         return [path = operands[0], address = *address, writeSize = *writeSize](
                                    std::int32_t connection, pf_window *window) {
                             return downloadFile(connection, path.c_str(), address, writeSize, window);
                         };
                     });
}

ExitStatus RunDownloadFileEx(Words args, const CommandContext &context)
{
    return RunExport("download-file-ex", args, context, 3, ExportKind::Storage,
                     [](const std::vector<std::string> &operands, std::string &) -> ExportCall {
                         return [operands](std::int32_t connection, pf_window *window) {
                             return downloadFileEx(connection, operands[0].c_str(), operands[1].c_str(),
                                                   operands[2].c_str(), window);
                         };
                     });
}

ExitStatus RunDownloadFpgaFile(Words args, const CommandContext &context)
{
    return RunExport("download-fpga-file", args, context, 3, ExportKind::Storage,
                     [](const std::vector<std::string> &operands, std::string &) -> ExportCall {
                         return [operands](std::int32_t connection, pf_window *window) {
                             return downloadFPGAFile(connection, operands[0].c_str(), operands[1].c_str(),
                                                     operands[2].c_str(), window);
                         };
                     });
}

ExitStatus RunFlashWrite(Words args, const CommandContext &context)
{
    return RunExport("flash-write", args, context, 1, ExportKind::NoProgress,
                     [](const std::vector<std::string> &operands, std::string &) -> ExportCall {
                         return [operands](std::int32_t connection, pf_window *) {
                             return FlashWrite(connection, operands[0].c_str());
                         };
                     });
}

ExitStatus UsageError(std::string_view command, std::string_view what)
{
    // what may quote the user's words: shown escaped.
    const std::string shown = TerminalText(what);
    std::fprintf(stderr, "tidewell-cli%s%.*s: %s\nTry 'tidewell-cli%s%.*s --help'.\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data(), shown.c_str(), command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data());
    return ExitStatus::Usage;
}

}  // namespace cli
