// The one search for instruments: what the link lists, every record of it.
// The table grows until the link's list fits, up to a cap far above any
// bench; past the cap the result says so instead of dropping the rest
// unseen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flow {

// The most instruments a search lists.
inline constexpr std::size_t kMostInstruments = 4096;

struct FoundAddress {
    std::string address;  // as the link lists it ("sim:SN1", "usbtmc:SN2")
    std::string serial;   // what the user sees and names
};

struct SearchResult {
    // In the link's order; a record whose serial number cannot be decoded
    // is left out (nothing the user could name).
    std::vector<FoundAddress> instruments;
    // The link's result: MIO_OK, or the error of a transport that could not
    // be listed (the others still are), MIO_ERR_DUPLICATE, or MIO_ERR_BUFFER
    // when more than kMostInstruments are present (tooMany).
    std::int32_t linkResult = 0;
    bool tooMany = false;
};

// Lists the instruments of the enabled transports. Never opens one.
SearchResult SearchInstruments();

}  // namespace flow
