/*
 * Parses LAN resource names from left to right and writes them back in one canonical form.
 * parse_lan_resource strips the TCPIP keyword, board and host off the front of `rest`, then reads
 * the remainder as a device or a port according to its closing keyword. The helpers before it
 * decide what each part may hold, and one bad part refuses the whole name. Nothing here resolves a
 * name or touches the network.
 */
#include "meterio/lan_resource.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace meterio {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::size_t kHostMax = 253;
constexpr std::size_t kDeviceMax = 32;
// Three digits keep a board number at 999 or below, so adding up its digits cannot overflow.
constexpr std::size_t kBoardDigitsMax = 3;

// Only `text` is folded to upper case, so `keyword` must be given in capitals or it will not
// match.
bool same_keyword(std::string_view text, std::string_view keyword) {
    return text.size() == keyword.size() && std::equal(text.begin(), text.end(), keyword.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Labels of letters, digits and inner hyphens. A name of digits and dots
// only must be a proper IPv4 address: the resolver would read "10.1" as one.
bool valid_host(std::string_view host) {
    if (host.empty() || host.size() > kHostMax) {
        return false;
    }
    if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        in_addr address{};
        return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
    }
    std::size_t start = 0;
    for (;;) {
        // For "dmm-1.lab" the labels are "dmm-1" and "lab". Two dots in a row, or one at the end,
        // leave an empty label, which is refused.
        const auto dot = host.find('.', start);
        const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// VXI-11 device names such as "inst0" or "gpib0,5". HiSLIP devices speak
// another protocol and are refused here rather than failing later.
bool valid_device(std::string_view device) {
    // The leading letter keeps a port from passing as a device: "5025::INSTR" is refused.
    if (device.empty() || device.size() > kDeviceMax || !std::isalpha(static_cast<unsigned char>(device.front()))) {
        return false;
    }
    if (device.size() >= 6 && same_keyword(device.substr(0, 6), "HISLIP")) {
        return false;
    }
    return std::all_of(device.begin(), device.end(), [](char c) { return is_alnum(c) || c == '_' || c == ','; });
}

bool parse_port(std::string_view text, std::uint16_t &port) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check. Leading zeros pass within that length: "05025" is 5025.
    if (!all_digits(text) || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// Looks at the first five letters only, enough to tell a resource name from an address; a
// malformed name passes here and is refused by parse_lan_resource.
bool looks_like_lan_resource(std::string_view text) {
    return text.size() >= 5 && same_keyword(text.substr(0, 5), "TCPIP");
}

MioError parse_lan_resource(std::string_view text, LanResource &resource) {
    if (text.size() > kLanResourceMax || !looks_like_lan_resource(text)) {
        return MIO_ERR_ADDRESS;
    }
    LanResource parsed;
    auto rest = text.substr(5);
    const auto first = rest.find(kSeparator);
    if (first == std::string_view::npos) {
        return MIO_ERR_ADDRESS;
    }
    const auto board = rest.substr(0, first);
    // No digits mean board 0; "TCPIP12::" gives 12.
    if (!board.empty()) {
        if (!all_digits(board) || board.size() > kBoardDigitsMax) {
            return MIO_ERR_ADDRESS;
        }
        for (const char c : board) {
            parsed.board = parsed.board * 10 + static_cast<unsigned>(c - '0');
        }
    }
    rest.remove_prefix(first + kSeparator.size());

    // An IPv6 address holds "::" itself: it is bracketed, and ends at "]".
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return MIO_ERR_ADDRESS;
        }
        // In "[::1]::INSTR" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        host = rest.substr(1, close - 1);
        in6_addr address{};
        if (host.empty() || host.size() > INET6_ADDRSTRLEN ||
            ::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
            return MIO_ERR_ADDRESS;
        }
        rest.remove_prefix(close + 1);
        // Both branches leave the separator at the front of `rest`; it is removed once after them.
        if (!rest.starts_with(kSeparator)) {
            return MIO_ERR_ADDRESS;
        }
    } else {
        const auto end = rest.find(kSeparator);
        if (end == std::string_view::npos) {
            return MIO_ERR_ADDRESS;
        }
        host = rest.substr(0, end);
        if (!valid_host(host)) {
            return MIO_ERR_ADDRESS;
        }
        rest.remove_prefix(end);
    }
    parsed.host = std::string(host);
    rest.remove_prefix(kSeparator.size());

    // What is left: "INSTR", "device::INSTR" or "port::SOCKET".
    const auto next = rest.find(kSeparator);
    if (next == std::string_view::npos) {
        if (!same_keyword(rest, "INSTR")) {
            return MIO_ERR_ADDRESS;
        }
        parsed.kind = LanResource::Kind::vxi11;
        parsed.device = "inst0";
    } else {
        // For "5025::SOCKET" the middle is "5025" and the keyword "SOCKET". One part too many, as
        // in "inst0::INSTR::x", makes the keyword "INSTR::x", which matches nothing and is
        // refused.
        const auto middle = rest.substr(0, next);
        const auto keyword = rest.substr(next + kSeparator.size());
        if (same_keyword(keyword, "INSTR")) {
            if (!valid_device(middle)) {
                return MIO_ERR_ADDRESS;
            }
            parsed.kind = LanResource::Kind::vxi11;
            parsed.device = std::string(middle);
        } else if (same_keyword(keyword, "SOCKET")) {
            if (!parse_port(middle, parsed.port)) {
                return MIO_ERR_ADDRESS;
            }
            parsed.kind = LanResource::Kind::socket;
        } else {
            return MIO_ERR_ADDRESS;
        }
    }
    // Assigned only now, so a refused name leaves the caller's resource as it was.
    resource = std::move(parsed);
    return MIO_OK;
}

std::string format_lan_resource(const LanResource &resource) {
    // The host is stored without brackets, and valid_host lets no colon through, so a colon marks
    // an IPv6 address. Without its brackets the text could not be read back.
    const bool ipv6 = resource.host.find(':') != std::string::npos;
    std::string text = "TCPIP" + std::to_string(resource.board) + "::";
    text += ipv6 ? "[" + resource.host + "]" : resource.host;
    if (resource.kind == LanResource::Kind::socket) {
        return text + "::" + std::to_string(resource.port) + "::SOCKET";
    }
    // Board and device are written out even when they were defaults: "tcpip::dmm::instr" becomes
    // "TCPIP0::dmm::inst0::INSTR".
    return text + "::" + resource.device + "::INSTR";
}

std::string_view lan_transport_name(LanResource::Kind kind) {
    return kind == LanResource::Kind::socket ? kSocketTransport : kVxi11Transport;
}

}  // namespace meterio
