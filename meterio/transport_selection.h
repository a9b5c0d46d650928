// Which transports take part in the search and in addresses: the rule the
// link shares with the instrument watcher.
#pragma once

#include <string_view>

namespace meterio {

// Whether METERIO_TRANSPORTS lets a transport take part. Unset or empty:
// the kernel driver always, the simulator only when the build says so
// (simulator_searched_by_default()).
bool transport_enabled_by_environment(std::string_view name);

// Set by the TIDEWELL_SIM_SEARCHED_BY_DEFAULT build option.
bool simulator_searched_by_default();

}  // namespace meterio
