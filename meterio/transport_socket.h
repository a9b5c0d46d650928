// Raw SCPI on a TCP connection (port 5025 by convention).
//
// Out: a message ends with a line feed. The link adds one after the last
// piece unless that piece already ends with a line feed that is not a byte
// of a definite-length block; a message with an indefinite-length block
// ("#0") always gets one, which ends such a block.
// In: a reply is one message, read to its first line feed outside a
// definite-length block; a block is followed by its announced byte count,
// line feeds included. "#0" in a reply cannot be delimited: MIO_ERR_PROTOCOL.
// Clear: the connection is closed and a new one opened, which drops whatever
// either side had begun. A connection the instrument resets or closes is
// MIO_ERR_DISCONNECTED, final for the channel, as an unplugged USB device:
// the instrument may have lost what the exchanges so far set up.
#pragma once

#include "meterio/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace meterio {

// Connects to host (a name, an IPv4 address or an IPv6 address without
// brackets) at port (0: 5025), waiting at most `timeout`. Takes no lock:
// the caller holds the instrument's.
MioError open_socket_channel(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
                             std::unique_ptr<Channel> &channel);

}  // namespace meterio
