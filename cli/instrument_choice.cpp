/*
 * Turns the names given with --serial into the instruments a command works on. ChooseInstruments
 * has NamingProblem check the texts, searches once, then matches each name against that one result
 * through Names. ChooseOneInstrument puts a limit of one on top of it. Failures travel in the
 * returned Choice, so a caller must look at status before it uses instruments.
 */
#include "cli/instrument_choice.h"

#include <algorithm>

#include "cli/lan_hosts.h"
#include "cli/resource_name.h"

namespace cli {

namespace {

// LAN text is tested first and compared in canonical form with the listed resource. A text that is
// no resource name at all must equal the serial number exactly, case included.
bool Names(const std::string &name, const FoundInstrument &instrument)
{
    if (IsLanResourceText(name)) {
        const auto given = CanonicalLanResource(name);
        return given && *given == instrument.resource;
    }
    if (!IsResourceNameText(name)) {
        return instrument.serial == name;
    }
    // Needed by ParseResourceName but not passed on: a given or listed name that does not parse is
    // simply no match.
    std::string problem;
    const auto given = ParseResourceName(name, problem);
    const auto listed = ParseResourceName(instrument.resource, problem);
    return given && listed && Denotes(*given, *listed);
}

// The transports and resource names of the instruments listed with the
// serial number of match, when there is more than one; else empty.
std::string OtherWays(const FoundInstrument &match, const std::vector<FoundInstrument> &found)
{
    // match is itself in found and is counted too, so a count of 1 means there is no second way.
    // Entries over usbtmc with resource A and vxi11 with resource B give "usbtmc (A), vxi11 (B)".
    std::string ways;
    std::size_t count = 0;
    for (const auto &instrument : found) {
        if (instrument.serial == match.serial) {
            ways += (ways.empty() ? "" : ", ") + instrument.transport +
                    (instrument.resource.empty() ? "" : " (" + instrument.resource + ")");
            ++count;
        }
    }
    return count > 1 ? ways : std::string();
}

}  // namespace

// Stops at the first bad name. A plain serial number passes here; whether it exists shows only in
// the search.
std::string NamingProblem(const std::vector<std::string> &names)
{
    for (const auto &name : names) {
        std::string problem;
        if (IsLanResourceText(name)) {
            if (!CanonicalLanResource(name)) {
                return "'" + name +
                       "' is not a resource name: a LAN instrument is TCPIP[board]::host[::device]::INSTR " +
                       "or TCPIP[board]::host::port::SOCKET";
            }
            continue;
        }
        if (IsResourceNameText(name) && !ParseResourceName(name, problem)) {
            return "'" + name + "' is not a resource name: " + problem;
        }
    }
    return {};
}

std::string SerialInName(const std::string &name)
{
    std::string problem;
    // A LAN resource name holds no serial number: the name stands for itself.
    const auto resource =
        IsResourceNameText(name) && !IsLanResourceText(name) ? ParseResourceName(name, problem) : std::nullopt;
    return resource ? resource->serial : name;
}

Choice ChooseInstruments(const std::vector<std::string> &names)
{
    Choice choice;
    if (std::string problem = NamingProblem(names); !problem.empty()) {
        choice.status = ExitStatus::Usage;
        choice.problem = std::move(problem);
        return choice;
    }
    const auto found = SearchInstruments();
    if (names.empty()) {
        choice.instruments = found;
        if (found.empty()) {
            choice.status = ExitStatus::NoInstrument;
            choice.problem = "No instrument found.";
        }
        return choice;
    }
    for (const auto &name : names) {
        const auto match = std::find_if(found.begin(), found.end(),
                                        [&](const FoundInstrument &instrument) { return Names(name, instrument); });
        // The remaining names are still looked up, so two missing ones give "No instrument A
        // found. No instrument B found." Instruments that were found stay in the list although the
        // status is a failure.
        if (match == found.end()) {
            choice.status = ExitStatus::NoInstrument;
            choice.problem += (choice.problem.empty() ? "" : " ") + std::string("No instrument ") + name + " found.";
            continue;
        }
        // One instrument reachable two ways: writing it over either one
        // silently could race the other, so the user picks the way.
        if (const std::string ways = OtherWays(*match, found); !IsResourceNameText(name) && !ways.empty()) {
            choice.status = ExitStatus::Usage;
            // Assigned, not appended: this replaces what earlier missing names left in problem,
            // and the instruments chosen so far are dropped with it.
            choice.problem =
                "serial number " + name + " is reachable over " + ways + ": name one of them with --serial RESOURCE";
            choice.instruments.clear();
            return choice;
        }
        // Named twice, perhaps once by serial number and once by resource name.
        if (std::none_of(choice.instruments.begin(), choice.instruments.end(),
                         [&](const FoundInstrument &chosen) { return chosen.address == match->address; })) {
            choice.instruments.push_back(*match);
        }
    }
    return choice;
}

Choice ChooseOneInstrument(const std::vector<std::string> &names)
{
    // Counts names, not instruments: the same name given twice is refused too, before any search.
    if (names.size() > 1) {
        Choice choice;
        choice.status = ExitStatus::Usage;
        choice.problem = "this command works on one instrument: give --serial once";
        return choice;
    }
    Choice choice = ChooseInstruments(names);
    // One name yields at most one instrument, so this holds only when names is empty and the
    // search found several.
    if (choice.status == ExitStatus::Success && choice.instruments.size() > 1) {
        choice.status = ExitStatus::Usage;
        choice.problem = "several instruments are connected: name one with --serial";
        choice.instruments.clear();
    }
    return choice;
}

}  // namespace cli
