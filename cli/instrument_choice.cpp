#include "cli/instrument_choice.h"

#include <algorithm>

namespace cli {

Choice ChooseInstruments(const std::vector<std::string> &serials)
{
    Choice choice;
    const auto found = SearchInstruments();
    if (serials.empty()) {
        choice.instruments = found;
        if (found.empty()) {
            choice.status = ExitStatus::NoInstrument;
            choice.problem = "No instrument found.";
        }
        return choice;
    }
    for (const auto &serial : serials) {
        if (std::any_of(choice.instruments.begin(), choice.instruments.end(),
                        [&](const FoundInstrument &chosen) { return chosen.serial == serial; })) {
            continue;
        }
        const auto match = std::find_if(found.begin(), found.end(),
                                        [&](const FoundInstrument &instrument) { return instrument.serial == serial; });
        if (match == found.end()) {
            choice.status = ExitStatus::NoInstrument;
            choice.problem += (choice.problem.empty() ? "" : " ") + std::string("No instrument ") + serial + " found.";
            continue;
        }
        choice.instruments.push_back(*match);
    }
    return choice;
}

Choice ChooseOneInstrument(const std::vector<std::string> &serials)
{
    if (serials.size() > 1) {
        Choice choice;
        choice.status = ExitStatus::Usage;
        choice.problem = "this command works on one instrument: give --serial once";
        return choice;
    }
    Choice choice = ChooseInstruments(serials);
    if (choice.status == ExitStatus::Success && choice.instruments.size() > 1) {
        choice.status = ExitStatus::Usage;
        choice.problem = "several instruments are connected: name one with --serial";
        choice.instruments.clear();
    }
    return choice;
}

}  // namespace cli
