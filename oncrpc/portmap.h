// The numbers of the portmapper protocol (program 100000, version 2,
// RFC 1833), shared by the instrument's portmapper and the link's GETPORT.
#pragma once

#include <cstdint>

namespace oncrpc {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kPortmapVersion = 2;
inline constexpr std::uint16_t kPortmapPort = 111;
inline constexpr std::uint32_t kIpProtoTcp = 6;
inline constexpr std::uint32_t kIpProtoUdp = 17;

enum class PortmapProc : std::uint32_t { Null = 0, Set = 1, Unset = 2, GetPort = 3, Dump = 4, CallIt = 5 };

}  // namespace oncrpc
