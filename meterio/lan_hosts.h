// The instruments on the LAN a search asks: METERIO_LAN_HOSTS, resource
// names separated by commas.
#pragma once

#include "meterio/lan_resource.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace meterio {

inline constexpr std::size_t kLanHostsMax = 32;
inline constexpr std::size_t kLanHostsTextMax = 16u * 1024u;

// The valid entries of `text`, each resource once, at most kLanHostsMax.
// Each bad entry (and the rest beyond the bounds) is named on standard error
// once per process and skipped.
std::vector<LanResource> parse_lan_hosts(std::string_view text);

// parse_lan_hosts of METERIO_LAN_HOSTS (none when unset).
std::vector<LanResource> configured_lan_resources();

}  // namespace meterio
