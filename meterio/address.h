// Serial numbers and the "<transport>:<serial>" address form.
#pragma once

#include "link/meterio.h"

#include <string>
#include <string_view>

namespace meterio {

inline constexpr std::string_view kSimTransport = "sim";
inline constexpr std::string_view kUsbtmcTransport = "usbtmc";
// Any enabled transport that knows the serial number.
inline constexpr std::string_view kAnyTransport = "usb";

// 1 to MIO_SERIAL_MAX bytes of printable ASCII without blanks, '/', '\' or ':'.
// Serial numbers end up in file names, so this is also what keeps them safe there.
bool is_valid_serial(std::string_view serial);

struct Address {
    std::string_view transport;  // kSimTransport, kUsbtmcTransport, kAnyTransport, or on the LAN
                                 // kVxi11Transport, kSocketTransport
    std::string_view serial;
};

// Splits and checks an address; MIO_ERR_ADDRESS when it is not one of ours.
MioError parse_address(std::string_view text, Address &address);

std::string make_address(std::string_view transport, std::string_view serial);

// Copies text and a terminating zero into a C buffer of size bytes;
// MIO_ERR_BUFFER (and an empty text) when it does not fit.
MioError copy_text(std::string_view text, char *output, int size);

}  // namespace meterio
