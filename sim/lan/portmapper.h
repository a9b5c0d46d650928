// The instrument's own portmapper (program 100000, version 2, RFC 1833): a
// fixed table of what the instrument serves, answered over TCP and UDP.
// NULL, GETPORT and DUMP as the protocol has them; SET and UNSET are
// refused (answer false): nothing else registers with an instrument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oncrpc/portmap.h"

namespace sim::lan {

using oncrpc::kIpProtoTcp;
using oncrpc::kIpProtoUdp;
using oncrpc::kPortmapPort;
using oncrpc::kPortmapProgram;
using oncrpc::kPortmapVersion;
using oncrpc::PortmapProc;

struct Mapping {
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t protocol = 0;
    std::uint32_t port = 0;
    bool operator==(const Mapping &) const = default;
};

std::vector<std::uint8_t> encode_mapping(const Mapping &mapping);

class Portmapper {
public:
    explicit Portmapper(std::vector<Mapping> mappings)
        : mappings_(std::move(mappings)) {}

    // The reply record to one call record; nullopt when it is no call.
    std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> record) const;

    const std::vector<Mapping> &mappings() const { return mappings_; }

private:
    std::vector<Mapping> mappings_;
};

}  // namespace sim::lan
