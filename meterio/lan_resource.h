// Resource names of instruments on the LAN:
//   TCPIP[board]::host[::device]::INSTR      (VXI-11, device "inst0" unless given)
//   TCPIP[board]::host::port::SOCKET         (raw SCPI on a TCP port)
// Keywords in any case; host a name, an IPv4 address or a bracketed IPv6
// address. Anything else is refused, so that nothing odd reaches the resolver
// or a lock file's name.
#pragma once

#include "link/meterio.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace meterio {

inline constexpr std::string_view kVxi11Transport = "vxi11";
inline constexpr std::string_view kSocketTransport = "socket";

// Longest resource name taken (a full host name fits).
inline constexpr std::size_t kLanResourceMax = 300;
inline constexpr std::uint16_t kDefaultSocketPort = 5025;

struct LanResource {
    enum class Kind { vxi11, socket };
    Kind kind = Kind::vxi11;
    unsigned board = 0;
    std::string host;        // as given, without the brackets of an IPv6 address
    std::uint16_t port = 0;  // socket: the TCP port; vxi11: 0 (the portmapper says)
    std::string device;      // vxi11: the device name; socket: empty
};

// Whether text is meant as a resource name rather than "<transport>:<serial>".
bool looks_like_lan_resource(std::string_view text);

MioError parse_lan_resource(std::string_view text, LanResource &resource);

// The canonical text of a resource ("TCPIP0::host::inst0::INSTR",
// "TCPIP0::host::5025::SOCKET"), which parse_lan_resource reads back.
std::string format_lan_resource(const LanResource &resource);

// "vxi11" or "socket".
std::string_view lan_transport_name(LanResource::Kind kind);

}  // namespace meterio
