/*
 * Splits, checks and joins "<transport>:<serial>" text and copies results into C buffers.
 * parse_address has is_valid_serial judge the part after the colon; make_address joins its two
 * parts unchecked, so validation is up to its caller.
 */
#include "meterio/address.h"

#include "meterio/lan_resource.h"

#include <algorithm>
#include <cstring>

namespace meterio {

bool is_valid_serial(std::string_view serial) {
    if (serial.empty() || serial.size() > MIO_SERIAL_MAX) {
        return false;
    }
    return std::all_of(serial.begin(), serial.end(),
                       [](char c) { return c > ' ' && c < 0x7f && c != '/' && c != '\\' && c != ':'; });
}

MioError parse_address(std::string_view text, Address &address) {
    // The first colon splits, so "usb:A:B" gives the serial "A:B", which is_valid_serial then
    // refuses.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return MIO_ERR_ADDRESS;
    }
    const auto transport = text.substr(0, colon);
    const auto serial = text.substr(colon + 1);
    if (transport != kSimTransport && transport != kUsbtmcTransport && transport != kAnyTransport &&
        transport != kVxi11Transport && transport != kSocketTransport) {
        return MIO_ERR_ADDRESS;
    }
    if (!is_valid_serial(serial)) {
        return MIO_ERR_ADDRESS;
    }
    // Both fields are views into text, so the caller's characters must outlive address.
    address = Address{transport, serial};
    return MIO_OK;
}

std::string make_address(std::string_view transport, std::string_view serial) {
    std::string text;
    text.reserve(transport.size() + 1 + serial.size());
    text.append(transport).append(1, ':').append(serial);
    return text;
}

MioError copy_text(std::string_view text, char *output, int size) {
    if (size < 1) {
        return MIO_ERR_BUFFER;
    }
    // Equality fails too, because the zero needs a byte: size 8 takes 7 characters.
    if (text.size() >= static_cast<std::size_t>(size)) {
        output[0] = '\0';
        return MIO_ERR_BUFFER;
    }
    std::memcpy(output, text.data(), text.size());
    output[text.size()] = '\0';
    return MIO_OK;
}

}  // namespace meterio
