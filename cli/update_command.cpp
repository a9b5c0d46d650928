// tidewell-cli update: the wizard's sequence (flow::Updater) on each chosen
// instrument at once, each on its own connection and thread.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/event_loop.h"
#include "cli/file_check.h"
#include "cli/history_access.h"
#include "cli/instrument_choice.h"
#include "cli/interrupt_signals.h"
#include "cli/lan_hosts.h"
#include "cli/parsed_command.h"
#include "cli/reporter.h"
#include "cli/run_stop.h"
#include "cli/settings_paths.h"
#include "cli/terminal_text.h"
#include "cli/update_observer.h"
#include "cli/worker_output.h"
#include "cli/worker_pool.h"
#include "flow/code_names.h"
#include "flow/command_plan.h"
#include "flow/job_progress.h"
#include "flow/observer_pair.h"
#include "flow/updater.h"
#include "link/meterio.h"
#include "settings/settings.h"
#include "system/instrument_watcher.h"
#include "system/sleep_inhibitor.h"
#include "texts/interrupted_text.h"
#include "texts/wizard_strings.h"

namespace cli {

namespace {

constexpr OptionSpec kOptions[] = {
    {"serial", true, true},
    {"host", true, true},
    {"all"},
    {"settings", true, false},
    {"boot", true, false},
    {"firm", true, false},
    {"reset"},
    {"jobs", true, false, NumberRange{1, MIO_MAX_CONNECTIONS, ""}},
    {"json"},
    {"yes"},
    {"wait", true, false, NumberRange{0, 7 * 24 * 3600, " of seconds"}},
    {"history", true, false},
    {"require-history"},
    {"confirm-within", true, false, NumberRange{0, 24 * 3600, " of seconds"}},
    {"save-settings"},
};

// How often the instruments are searched again while waiting, besides every
// plug event (a device node may only become usable after its event).
constexpr auto kWaitRecheck = std::chrono::seconds(1);

struct Options {
    std::vector<std::string> serials;
    bool all = false;
    std::optional<std::string> settingsArgument;
    std::optional<std::string> boot;
    std::optional<std::string> firm;
    bool reset = false;
    std::size_t jobs = 0;  // 0: all at once
    bool json = false;
    bool yes = false;
    std::optional<std::chrono::seconds> wait;
    std::optional<std::chrono::seconds> confirmWithin;
    std::optional<std::string> history;
    bool requireHistory = false;
    bool saveSettings = false;
};

// The instruments to update: named ones must all be there; with --all every
// one in update mode. An empty list says why in problem, and status how the
// command ends (NoInstrument, or Usage for a name that is ambiguous).
std::vector<FoundInstrument> Candidates(const Options &options, std::string &problem, ExitStatus &status)
{
    problem.clear();
    status = ExitStatus::NoInstrument;
    if (!options.all) {
        Choice choice = ChooseInstruments(options.serials);
        if (choice.status != ExitStatus::Success) {
            problem = choice.problem;
            status = choice.status;
            return {};
        }
        return choice.instruments;
    }
    std::vector<FoundInstrument> ready;
    const auto found = SearchInstruments();
    for (const auto &instrument : found) {
        // An instrument reachable two ways is updated once, the first way
        // listed (USB before the LAN).
        if (std::any_of(ready.begin(), ready.end(),
                        [&](const FoundInstrument &taken) { return taken.serial == instrument.serial; })) {
            continue;
        }
        const InstrumentIdentity identity = Identify(instrument);
        if (identity.linkError == MIO_OK && identity.updateMode) {
            ready.push_back(instrument);
        } else {
            problem +=
                instrument.serial + (identity.linkError == MIO_OK ? " is not in update mode; " : " cannot be opened; ");
        }
    }
    if (ready.empty()) {
        problem += found.empty() ? "No instrument found." : "No instrument in update mode.";
    } else if (!problem.empty()) {
        problem = "Skipped: " + problem.substr(0, problem.size() - 2) + ".";
    }
    return ready;
}

// Waits for the instruments until they are there, the time is up, or Ctrl+C.
std::vector<FoundInstrument> WaitForCandidates(const Options &options, InterruptSignals &signals, std::string &problem,
                                               ExitStatus &status)
{
    auto candidates = Candidates(options, problem, status);
    // Waiting does not make an ambiguous name clear.
    if (!candidates.empty() || !options.wait || status == ExitStatus::Usage) {
        return candidates;
    }
    host::InstrumentWatcher monitor;
    std::fprintf(stderr, "Waiting up to %lld s for %s to be plugged in...\n",
                 static_cast<long long>(options.wait->count()),
                 options.all ? "an instrument in update mode" : "the named instruments");
    const auto deadline = std::chrono::steady_clock::now() + *options.wait;
    while (candidates.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd watched[2] = {{monitor.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
        const auto slice = std::min<std::chrono::milliseconds>(left, kWaitRecheck);
        if (::poll(watched, 2, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
            break;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            if (const int signal = signals.Take(); signal != 0) {
                std::fputs("Interrupted while waiting; nothing was written.\n", stderr);
                InterruptSignals::EndBy(signal);
            }
        }
        if ((watched[0].revents & POLLIN) != 0) {
            monitor.TakeChange();
        }
        candidates = Candidates(options, problem, status);
        if (status == ExitStatus::Usage) {
            break;
        }
    }
    return candidates;
}

bool Confirm(const std::vector<FoundInstrument> &instruments, const std::vector<flow::PlannedFile> &files)
{
    std::string serials;
    for (const auto &instrument : instruments) {
        serials += (serials.empty() ? "" : ", ") + instrument.serial;
    }
    std::fprintf(stderr, "%s\n", texts::LoadText(texts::kTextConfirmUpdate));
    std::fprintf(stderr, "Instruments: %s\n", TerminalText(serials).c_str());
    for (const auto &file : files) {
        std::fprintf(stderr, "%s: %s\n", file.kind == flow::FileKind::Boot ? "Boot file" : "Firmware file",
                     TerminalText(file.path).c_str());
    }
    std::fputs("Update? [y/N] ", stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

std::uint64_t JobBytes(const std::vector<flow::PlannedFile> &files)
{
    std::uint64_t bytes = 0;
    for (const auto &file : files) {
        bytes += flow::BytesWritten(file);
    }
    return bytes;
}

bool Sends(const std::vector<flow::PlannedFile> &files, flow::FileKind kind)
{
    return std::any_of(files.begin(), files.end(), [kind](const auto &file) { return file.kind == kind; });
}

const char *FileWords(flow::FileKind kind)
{
    return kind == flow::FileKind::Boot ? "the boot file (entry 1)" : "the firmware file (entry 2)";
}

// Why a selected file is left out of the plan: only Num can do that.
std::string LeftOutReason(const settings::Settings &s, flow::FileKind kind)
{
    return std::string(FileWords(kind)) + " is not sent: [TargetNum] Num=" + s.m_pszTargetNum + " in " +
           s.m_strSettingsPath + " leaves entry " + (kind == flow::FileKind::Boot ? "1" : "2") + " out";
}

// Writes the files sent and their selection back to the settings, as the
// wizard does after a successful interactive update; empty when done, else
// why not.
std::string SaveChoice(settings::Settings &s, const std::vector<flow::PlannedFile> &files, const Options &options)
{
    // What was sent is what is remembered: the named files and their
    // selection, never a file that stayed out of the plan.
    if (options.boot || options.firm) {
        for (const auto &file : files) {
            s.StoreChosenPath(file.kind == flow::FileKind::Boot ? 1 : 2, file.path);
        }
        s.SetEntrySelected(1, Sends(files, flow::FileKind::Boot));
        s.SetEntrySelected(2, Sends(files, flow::FileKind::Firmware));
    }
    errno = 0;
    if (s.SaveSettings()) {
        return {};
    }
    const int error = errno;
    const std::string why = error == EINVAL ? "a value cannot be stored in it as it is (a line break in a path?)"
                            : error != 0    ? std::string(std::strerror(error))
                                            : "it was not read as a whole";
    return "the settings file " + s.m_strSettingsPath + " could not be written back: " + why + "; it is left as it was";
}

void UpdateOne(EventChannel &channel, std::size_t index, const FoundInstrument &instrument,
               const flow::UpdatePlan &plan, std::uint64_t jobBytes, RunStop &stop, const std::string &recordPath,
               bool requireHistory)
{
    WorkerOutput output(channel, index);
    output.Start();
    CliUpdateObserver observer(output, jobBytes);
    record::RecorderSetup setup = RecorderSetupFor(recordPath, requireHistory, output);
    // The record says what the result line says.
    setup.resultText = [&observer](const flow::UpdateResult &result) { return observer.ResultTextOf(result); };
    record::HistoryRecorder recorder(std::move(setup));
    flow::ObserverPair observers(recorder, observer);
    flow::Updater updater(PlaceOf(instrument), observers);
    // This run's own stop: Ctrl+C requests it.
    std::stop_source run;
    const RunStop::Watch watch(stop, index, run, [&updater] { return updater.StopPointNow(); });
    recorder.Attach(&updater);
    recorder.SetPlan(plan);
    updater.Run(plan, run.get_token());
}

// The options of the command line; a usage error refuses them.
std::optional<ExitStatus> ParseOptions(const Arguments &arguments, Options &options)
{
    if (!arguments.Operands().empty()) {
        return UsageError("update", "unexpected argument '" + arguments.Operands().front() + "'");
    }
    options.serials = arguments.Values("serial");
    if (arguments.HasEmptyValue("serial")) {
        return UsageError("update", "--serial needs a serial number, not an empty text");
    }
    if (const std::string problem = NamingProblem(options.serials); !problem.empty()) {
        return UsageError("update", problem);
    }
    if (const std::string problem = AddLanHosts(arguments.Values("host")); !problem.empty()) {
        return UsageError("update", problem);
    }
    options.all = arguments.Has("all");
    if (options.all == !options.serials.empty()) {
        return UsageError("update", options.all ? "give either --serial or --all, not both"
                                                : "name the instruments with --serial S, or give --all");
    }
    options.settingsArgument = SettingsArgument(arguments.Value("settings"));
    options.boot = arguments.Value("boot");
    options.firm = arguments.Value("firm");
    options.reset = arguments.Has("reset");
    options.json = arguments.Has("json");
    options.yes = arguments.Has("yes");
    if (const auto jobs = arguments.Number("jobs")) {
        options.jobs = static_cast<std::size_t>(*jobs);
    }
    if (const auto wait = arguments.Number("wait")) {
        options.wait = std::chrono::seconds(*wait);
    }
    if (const auto within = arguments.Number("confirm-within")) {
        options.confirmWithin = std::chrono::seconds(*within);
    }
    options.history = arguments.Value("history");
    options.requireHistory = arguments.Has("require-history");
    options.saveSettings = arguments.Has("save-settings");
    for (const auto &file : {options.boot, options.firm}) {
        if (file) {
            if (const auto refused = CheckFileToSend("update", *file)) {
                return *refused;
            }
        }
    }
    return std::nullopt;
}

// The settings as the wizard reads them; a refusal is said here.
std::optional<ExitStatus> LoadSettings(const Options &options, const std::string &programPath, settings::Settings &s)
{
    if (const auto loaded = s.Load(options.settingsArgument, programPath); loaded != settings::LoadResult::Loaded) {
        if (!s.SettingsRefusal().empty()) {
            std::fprintf(stderr, "tidewell-cli update: %s\n", TerminalText(s.SettingsRefusal()).c_str());
            return ExitStatus::Usage;
        }
        std::fprintf(
            stderr, "tidewell-cli update: %s (%s)\n", texts::LoadText(static_cast<std::uint32_t>(loaded)),
            TerminalText(options.settingsArgument ? *options.settingsArgument : settings::ProgramIniPath(programPath))
                .c_str());
        return ExitStatus::Usage;
    }
    for (const std::string &warning : s.NumberWarnings()) {
        std::fprintf(stderr, "tidewell-cli update: warning: %s\n", TerminalText(warning).c_str());
    }
    return std::nullopt;
}

// The plan of the settings with the command line's files and options; what
// refuses it, or leaves a selected file out, is said here.
std::optional<ExitStatus> PlanOf(const Options &options, const settings::Settings &s, const std::string &programPath,
                                 flow::CommandPlan &planned)
{
    flow::PlanOverrides overrides;
    if (options.boot) {
        overrides.bootFile = AbsolutePath(*options.boot);
    }
    if (options.firm) {
        overrides.firmwareFile = AbsolutePath(*options.firm);
    }
    overrides.reset = options.reset;
    overrides.confirmWithin = options.confirmWithin;
    planned = flow::PlanWithOverrides(s, programPath, overrides);
    for (const flow::FileKind kind : planned.leftOut) {
        std::fprintf(stderr, "tidewell-cli update: warning: %s\n", TerminalText(LeftOutReason(s, kind)).c_str());
    }
    if (planned.refusal) {
        using Reason = flow::PlanRefusal::Reason;
        const flow::FileKind kind = planned.refusal->file;
        switch (planned.refusal->reason) {
        case Reason::NothingSelected:
            return UsageError("update",
                              "no file is selected: the settings select none; name one with --boot or --firm");
        case Reason::NamedLeftOut:
            std::fprintf(stderr, "tidewell-cli update: %s; nothing was written\n",
                         TerminalText(LeftOutReason(s, kind)).c_str());
            break;
        case Reason::NothingSent:
            std::fprintf(stderr, "tidewell-cli update: %s; no file would be sent, nothing was written\n",
                         TerminalText(LeftOutReason(s, kind)).c_str());
            break;
        case Reason::NameCut:
            std::fprintf(stderr,
                         "tidewell-cli update: [SourceName] %s in %s is longer than 255 bytes and was cut when read; "
                         "name the file with %s; nothing was written\n",
                         kind == flow::FileKind::Boot ? "FileName1" : "FileName2",
                         TerminalText(s.m_strSettingsPath).c_str(), kind == flow::FileKind::Boot ? "--boot" : "--firm");
            break;
        }
        return ExitStatus::Usage;
    }
    // Every file that will be sent, checked before anything is asked or sent.
    for (const auto &file : planned.files) {
        if (const auto refused = CheckFileToSend("update", file.path)) {
            return *refused;
        }
    }
    return std::nullopt;
}

// An update that left an instrument short is told before anything is asked
// or written.
void NoteUpdatesAgain(const std::vector<FoundInstrument> &instruments, const std::string &recordPath,
                      const std::string &historyPath)
{
    if (const auto records = recordPath.empty() ? InstrumentRecords{} : ReadInstrumentRecords(historyPath);
        !records.empty()) {
        for (const auto &instrument : instruments) {
            if (const auto found = records.find(instrument.serial); found != records.end()) {
                if (const std::string text = texts::UpdateAgainText(found->second); !text.empty()) {
                    std::fprintf(stderr, "Note: %s.\n", text.c_str());
                }
            }
        }
    }
}

// Updates every instrument, a worker thread each (at most --jobs at once),
// while this thread reports; returns the reporter's status of the run.
ExitStatus UpdateAll(const Options &options, const std::vector<FoundInstrument> &instruments, flow::UpdatePlan &plan,
                     const std::vector<flow::PlannedFile> &files, const std::string &recordPath,
                     const CommandContext &context, Reporter &reporter, EventChannel &channel)
{
    std::vector<std::pair<flow::FileKind, std::string>> announced;
    for (const auto &file : files) {
        announced.emplace_back(file.kind, file.path);
    }
    reporter.SetFiles(std::move(announced));
    // Told once by the worker that found no lock: a warning of the program,
    // not of that worker's instrument. It goes through the channel, as
    // anything written while the terminal's lines are shown must.
    host::SleepInhibitor::Shared().SetNotice([&channel](const std::string &text) {
        channel.Post(std::make_unique<Event>(Event{0, Notice{"tidewell-cli update: warning: " + text}}));
    });
    // Each file is opened once, now that the instruments are there and
    // confirmed: every instrument gets the bytes that are checked, and the
    // history's digest is made once for all of them.
    flow::OpenFiles(plan);
    RunStop stop(instruments.size());
    const std::uint64_t jobBytes = JobBytes(files);
    RunEach(
        instruments.size(), options.jobs,
        [&](std::size_t i) {
            if (stop.Requested()) {
                WorkerOutput output(channel, i);
                flow::UpdateResult stopped;
                stopped.outcome = flow::UpdateOutcome::Stopped;
                stopped.exitStatus = ExitStatus::UpdateFailed;
                output.Finish(FinishedOf(stopped, "not started: interrupted"));
                return;
            }
            UpdateOne(channel, i, instruments[i], plan, jobBytes, stop, recordPath, options.requireHistory);
        },
        [&] { RunEventLoop(channel, reporter, *context.signals, instruments.size(), stop); });
    // The channel goes with the caller.
    host::SleepInhibitor::Shared().SetNotice({});
    return reporter.RunStatus();
}

// The update after its arguments were parsed; summarized tells whether the
// run's own summary was printed.
ExitStatus Update(const Arguments &arguments, const CommandContext &context, bool &summarized)
{
    Options options;
    if (const auto refused = ParseOptions(arguments, options)) {
        return *refused;
    }
    settings::Settings s;
    const std::string programPath = SettingsProgramPath(context.programPath, options.settingsArgument);
    if (const auto refused = LoadSettings(options, programPath, s)) {
        return *refused;
    }
    flow::CommandPlan planned;
    if (const auto refused = PlanOf(options, s, programPath, planned)) {
        return *refused;
    }

    // Before any instrument is touched: a required history that cannot be
    // written stops here.
    const std::string historyPath = HistoryPath(options.history);
    const auto recordPath = PrepareHistoryForUpdate(historyPath, options.requireHistory);
    if (!recordPath) {
        return ExitStatus::Usage;
    }

    std::string problem;
    ExitStatus refused = ExitStatus::NoInstrument;
    const auto instruments = WaitForCandidates(options, *context.signals, problem, refused);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", TerminalText(problem).c_str());
    }
    if (instruments.empty()) {
        return refused;
    }
    NoteUpdatesAgain(instruments, *recordPath, historyPath);

    // As the wizard: confirmation in interactive mode, and in automatic mode
    // when the settings' QueryMode asks for it.
    const bool ask = !options.yes && (s.m_bInteractive != 0 || s.m_nQueryMode != 0);
    if (ask) {
        if (::isatty(STDIN_FILENO) != 1) {
            return UsageError("update", "confirmation needed but standard input is not a terminal: add --yes");
        }
        if (!Confirm(instruments, planned.files)) {
            std::fputs("Nothing was written.\n", stderr);
            return ExitStatus::Usage;
        }
    }

    std::vector<std::string> serials;
    std::vector<std::string> resources;
    for (const auto &instrument : instruments) {
        serials.push_back(instrument.serial);
        resources.push_back(instrument.resource);
    }
    EventChannel channel;
    if (!channel.Valid()) {
        std::fputs("tidewell-cli update: cannot create the event pipe\n", stderr);
        return ExitStatus::UpdateFailed;
    }
    Reporter reporter(ChooseOutputMode(options.json), "update", serials, StandardStreams());
    reporter.SetResources(resources);
    // A signal that ends the run still leaves its summary line.
    const InterruptSignals::LastWords lastWords([&reporter](int signal) { reporter.Abandon(signal); });
    const ExitStatus run =
        UpdateAll(options, instruments, planned.plan, planned.files, *recordPath, context, reporter, channel);

    // The settings are another program's too (the wizard, later runs): they
    // are written back only when asked, after a run that updated them all.
    ExitStatus saved = ExitStatus::Success;
    if (options.saveSettings && run == ExitStatus::Success) {
        if (const std::string unsaved = SaveChoice(s, planned.files, options); !unsaved.empty()) {
            reporter.Note("tidewell-cli update: the instruments were updated, but " + unsaved);
            saved = ExitStatus::Usage;
        }
    }
    summarized = true;
    return reporter.Finish(saved);
}

}  // namespace

ExitStatus RunUpdate(Words args, const CommandContext &context)
{
    return RunParsedCommand("update", args, kOptions, [&](const Arguments &arguments, bool &summarized) {
        return Update(arguments, context, summarized);
    });
}

}  // namespace cli
