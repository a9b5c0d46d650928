// Instruments on the LAN named on the command line: TCPIP resource names,
// given with --serial to pick one, or with --host to have the search ask it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A text meant as a LAN resource name: it begins with "TCPIP" (any case).
bool IsLanResourceText(std::string_view text);

// The link's canonical form of a LAN resource name (as the list shows it);
// nullopt when malformed.
std::optional<std::string> CanonicalLanResource(std::string_view text);

// Adds resource names to those the link's search asks (METERIO_LAN_HOSTS)
// for the rest of this process. Call before any thread starts. Returns why
// one of them is refused (nothing is added then), or empty.
std::string AddLanHosts(const std::vector<std::string> &resources);

}  // namespace cli
