// The one search for instruments: what the link lists, every record of it,
// USB instruments first, then those on the LAN. For each wire kind the table
// grows until the link's list fits, up to a cap far above any bench; past
// the cap the result says so instead of dropping the rest unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flow {

// The most instruments a search lists.
inline constexpr std::size_t kMostInstruments = 4096;

struct FoundAddress {
    std::int32_t wireKind = 0;  // MIO_WIRE_USB or MIO_WIRE_LAN: what address opens with
    std::string address;        // as the link lists it ("sim:SN1", "usbtmc:SN2", "vxi11:SN3")
    std::string serial;         // what the user sees and names
    std::string transport;      // "usbtmc", "sim", "vxi11" or "socket": the address up to its colon
};

struct SearchResult {
    // In the link's order; a record whose serial number cannot be decoded
    // is left out (nothing the user could name).
    std::vector<FoundAddress> instruments;
    // The link's result: MIO_OK, or the error of a transport that could not
    // be listed (the others still are), MIO_ERR_DUPLICATE, or MIO_ERR_BUFFER
    // when more than kMostInstruments are present (tooMany). The USB search's
    // error when it has one, else the LAN search's.
    std::int32_t linkResult = 0;
    bool tooMany = false;
};

// Lists the instruments of the enabled transports. Never opens one.
SearchResult SearchInstruments();

// Where the instrument with that serial number is: the first listed, so a
// USB transport wins over the LAN. nullopt when none is listed.
std::optional<FoundAddress> LocateInstrument(std::string_view serial);

}  // namespace flow
