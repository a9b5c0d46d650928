/*
 * Decides by name whether a transport takes part, reading METERIO_TRANSPORTS anew at each call and
 * falling back to a build-time default for the simulator.
 */
#include "meterio/transport_selection.h"

#include <cstdlib>

#ifndef METERIO_SIM_SEARCHED_BY_DEFAULT
#error "the build sets METERIO_SIM_SEARCHED_BY_DEFAULT to 0 or 1"
#endif

namespace meterio {

bool simulator_searched_by_default() { return METERIO_SIM_SEARCHED_BY_DEFAULT != 0; }

bool transport_enabled_by_environment(std::string_view name) {
    const char *value = std::getenv("METERIO_TRANSPORTS");
    if (value == nullptr || *value == '\0') {
        return name != "sim" || simulator_searched_by_default();
    }
    std::string_view list = value;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        // Items match whole and case-sensitively: " vxi11 , sim" enables "sim", while "simx" does
        // not.
        if (item == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    // A list that is set replaces the defaults, so transports it leaves out are disabled.
    return false;
}

}  // namespace meterio
