// tidewell-cli list: the connected instruments, once or as they come and go.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/help_texts.h"
#include "cli/history_access.h"
#include "cli/instruments.h"
#include "cli/interrupt_signals.h"
#include "cli/json_line.h"
#include "cli/lan_hosts.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"
#include "flow/code_names.h"
#include "link/meterio.h"
#include "system/instrument_watcher.h"
#include "texts/link_advice.h"

namespace cli {

namespace {

// RunList reads one text for history and a list of texts for host; json and watch are only tested
// for presence.
constexpr OptionSpec kOptions[] = {{"json"}, {"watch"}, {"history", true, false}, {"host", true, true}};

// What the history says of each instrument, for the last column.
using LastRunMap = InstrumentRecords;

// The fields depend on how far identification came. A failure at "open" gives the error fields
// alone, a failure at "*IDN?" adds update_mode and status_reply, and success has these and the
// four identity fields but no error. The history fields are in every line.
std::string InstrumentJson(std::string_view event, const InstrumentIdentity &identity, const LastRunMap &runs)
{
    JsonLine line;
    line.Add("event", event)
        .Add("serial", identity.found.serial)
        .Add("transport", identity.found.transport)
        .Add("address", identity.found.address)
        .Add("resource", identity.found.resource);
    if (identity.linkError != MIO_OK) {
        line.Add("error", flow::LinkErrorName(identity.linkError))
            .Add("error_text", texts::LinkErrorText(identity.linkError))
            .Add("failed_step", identity.failedStep);
    }
    // "*IDN?" is asked after "STATUS:ERROR?", so when it is the step that failed, the status
    // answer is already known.
    if (identity.linkError == MIO_OK || identity.failedStep == "*IDN?") {
        line.Add("update_mode", identity.updateMode).Add("status_reply", identity.statusReply);
    }
    if (identity.linkError == MIO_OK) {
        line.Add("maker", identity.maker)
            .Add("model", identity.model)
            .Add("serial_reported", identity.serialReported)
            .Add("boot_version", identity.bootVersion);
    }
    // Looked up by the serial number from the search, not the one the instrument reported. Without
    // a record, update_again is false, and the end test keeps record from being dereferenced.
    const auto record = runs.find(identity.found.serial);
    line.Add("last_update", LastUpdateCell(runs, identity.found.serial))
        .Add("interrupted", LastWriteInterrupted(runs, identity.found.serial))
        .Add("update_again", record != runs.end() && record->second.UpdateAgain());
    return line.Text();
}

std::string ResourceCell(const InstrumentIdentity &identity)
{
    return identity.found.resource.empty() ? "-" : identity.found.resource;
}

// Returns eight cells in either case. On a link error the maker, model and boot cells are dashes,
// and the error text, with its name and the failed step, takes the update mode cell.
std::vector<std::string> InstrumentRow(const InstrumentIdentity &identity, const LastRunMap &runs)
{
    if (identity.linkError != MIO_OK) {
        std::string problem = std::string(texts::LinkErrorText(identity.linkError)) + " (" +
                              std::string(flow::LinkErrorName(identity.linkError)) + " at " + identity.failedStep + ")";
        return {identity.found.serial,
                identity.found.transport,
                "-",
                "-",
                "-",
                problem,
                LastUpdateCell(runs, identity.found.serial),
                ResourceCell(identity)};
    }
    return {identity.found.serial,
            identity.found.transport,
            identity.maker,
            identity.model,
            identity.bootVersion,
            identity.updateMode ? "yes" : "no",
            LastUpdateCell(runs, identity.found.serial),
            ResourceCell(identity)};
}

// The order is shared: InstrumentRow fills its cells to match, and PrintChange picks them by
// index. A column moved here must move in both.
const std::vector<std::string> kHeader{"SERIAL", "TRANSPORT",   "MAKER",       "MODEL",
                                       "BOOT",   "UPDATE MODE", "LAST UPDATE", "RESOURCE"};

// Prints nothing for an empty list, not even the header; RunList reports that case on standard
// error, which keeps standard output free of it.
void PrintOnce(const std::vector<InstrumentIdentity> &identities, bool json, const LastRunMap &runs)
{
    if (json) {
        for (const auto &identity : identities) {
            std::printf("%s\n", InstrumentJson("instrument", identity, runs).c_str());
        }
    } else if (!identities.empty()) {
        TextTable table(kHeader);
        for (const auto &identity : identities) {
            table.AddRow(InstrumentRow(identity, runs));
        }
        std::fputs(table.Text().c_str(), stdout);
    }
    std::fflush(stdout);
}

// For a removal, identity is what was learned while the instrument was there, as it can no longer
// be asked.
void PrintChange(bool arrived, const InstrumentIdentity &identity, bool json, const LastRunMap &runs)
{
    if (json) {
        std::printf("%s\n", InstrumentJson(arrived ? "arrived" : "removed", identity, runs).c_str());
    } else if (arrived) {
        auto row = InstrumentRow(identity, runs);
        // Cells can hold text the instrument sent, so each goes through TerminalText before it
        // reaches the terminal. The JSON branch has its own escaping in JsonString.
        for (auto &cell : row) {
            cell = TerminalText(cell);
        }
        std::printf("+ %s  %s  %s  %s  %s  update mode: %s  last update: %s  %s\n", row[0].c_str(), row[1].c_str(),
                    row[2].c_str(), row[3].c_str(), row[4].c_str(), row[5].c_str(), row[6].c_str(), row[7].c_str());
    } else {
        std::printf("- %s  %s  unplugged  %s\n", TerminalText(identity.found.serial).c_str(),
                    TerminalText(identity.found.transport).c_str(), TerminalText(ResourceCell(identity)).c_str());
    }
    // Standard output into a pipe is buffered in blocks; without the flush a reader would get a
    // change long after it happened.
    std::fflush(stdout);
}

// Compares each new search with the instruments present and prints the difference, then sleeps
// until the monitor or a signal wakes it. known must be what the caller has already printed, since
// its entries are not announced again.
ExitStatus Watch(std::vector<InstrumentIdentity> known, bool json, InterruptSignals &signals, const LastRunMap &runs)
{
    host::InstrumentWatcher monitor;
    if (monitor.Fd() < 0) {
        std::fputs("tidewell-cli: cannot watch for instruments (neither udev nor inotify is available)\n", stderr);
        return ExitStatus::UpdateFailed;
    }
    // What was plugged in between the first search and the monitor's start.
    bool search = true;
    // Keyed by address, not serial number, so one instrument reachable over two transports is two
    // entries that come and go separately.
    std::map<std::string, InstrumentIdentity> present;
    for (auto &identity : known) {
        present.emplace(identity.found.address, std::move(identity));
    }
    while (true) {
        if (search) {
            std::map<std::string, FoundInstrument> now;
            for (auto &found : SearchInstruments()) {
                now.emplace(found.address, std::move(found));
            }
            // Removals go first, so an instrument that moved to another address shows as "-" and
            // then "+". erase returns the next iterator, so the loop advances by itself only when
            // an entry is kept.
            for (auto it = present.begin(); it != present.end();) {
                if (!now.contains(it->first)) {
                    PrintChange(false, it->second, json, runs);
                    it = present.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto &[address, found] : now) {
                if (!present.contains(address)) {
                    // Only new addresses are opened and questioned; instruments already present
                    // are left alone, however often the search runs.
                    auto identity = Identify(found);
                    PrintChange(true, identity, json, runs);
                    present.emplace(address, std::move(identity));
                }
            }
            search = false;
        }
        // Set up anew on each pass, so revents starts at 0 and an interrupted poll leads to no
        // action. poll ignores a negative descriptor, so a missing signal descriptor just never
        // becomes ready. The timeout of -1 waits without limit.
        pollfd watched[2] = {{monitor.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            return ExitStatus::UpdateFailed;
        }
        // Tested before the monitor, so when both are ready the request to stop wins and no
        // further search is made.
        if ((watched[1].revents & POLLIN) != 0 && signals.Take() != 0) {
            return ExitStatus::Success;  // the usual end of watching
        }
        // A wake-up that TakeChange does not confirm starts no search; the loop goes back to
        // waiting.
        if ((watched[0].revents & POLLIN) != 0 && monitor.TakeChange()) {
            search = true;
        }
    }
}

}  // namespace

// Arguments are settled before an instrument is touched: a parse error comes first, then help,
// then stray operands. Help therefore wins over an unexpected operand but not over an option
// error.
ExitStatus RunList(Words args, const CommandContext &context)
{
    const Arguments arguments(args, kOptions);
    if (!arguments.Error().empty()) {
        return UsageError("list", arguments.Error());
    }
    if (arguments.Help()) {
        std::fputs(HelpText("list").data(), stdout);
        return ExitStatus::Success;
    }
    if (!arguments.Operands().empty()) {
        return UsageError("list", "unexpected argument '" + arguments.Operands().front() + "'");
    }
    // Must come before the first SearchInstruments, which is to ask the added hosts too. The
    // change lasts for the process, so the searches in Watch see them as well.
    if (const std::string problem = AddLanHosts(arguments.Values("host")); !problem.empty()) {
        return UsageError("list", problem);
    }
    const bool json = arguments.Has("json");
    // Read once: while watching, the last update column keeps showing the history as it was at the
    // start.
    const LastRunMap runs = ReadInstrumentRecords(HistoryPath(arguments.Value("history")));
    std::vector<InstrumentIdentity> identities;
    for (const auto &found : SearchInstruments()) {
        identities.push_back(Identify(found));
    }
    if (arguments.Has("watch")) {
        if (!json) {
            PrintOnce(identities, false, runs);
        } else {
            // The first instruments are reported as "arrived", not "instrument", so a reader of
            // the stream can treat them like later arrivals.
            for (const auto &identity : identities) {
                std::printf("%s\n", InstrumentJson("arrived", identity, runs).c_str());
            }
            std::fflush(stdout);
        }
        // An empty first list is no error here, unlike below: watching may well start before
        // anything is plugged in.
        return Watch(std::move(identities), json, *context.signals, runs);
    }
    PrintOnce(identities, json, runs);
    // Counts instruments found, not those that answered: one that is listed with a link error
    // still gives Success.
    if (identities.empty()) {
        std::fputs("No instrument found.\n", stderr);
        return ExitStatus::NoInstrument;
    }
    return ExitStatus::Success;
}

}  // namespace cli
