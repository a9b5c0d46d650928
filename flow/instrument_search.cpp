/*
 * Collects the instruments of both wire kinds into one list with a common cap, and finds one of
 * them by serial number. SearchWire fetches and decodes the records of a single wire kind;
 * SearchInstruments runs it for USB, then gives the LAN the room that is left and merges the two
 * results. The order of the list decides which instrument LocateInstrument returns when a serial
 * number occurs twice.
 */
#include "flow/instrument_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "link/meterio.h"

namespace flow {

namespace {

constexpr std::size_t kFirstTable = 64;

// One wire kind's list, appended to result.
std::int32_t SearchWire(std::int32_t wireKind, std::size_t room, SearchResult &result)
{
    // The table has at least one record even for a room of 0, so its size can grow by
    // multiplication.
    std::vector<MioDeviceRecord> table(std::min(kFirstTable, std::max<std::size_t>(room, 1)));
    std::int32_t count = 0;
    std::int32_t linkResult = MIO_OK;
    while (true) {
        linkResult = MioSearchDevices(wireKind, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr);
        if (linkResult != MIO_ERR_BUFFER) {
            break;
        }
        if (table.size() >= room) {
            result.tooMany = true;
            break;
        }
        // With a room of 4096 the table goes from 64 to 256, 1024 and 4096 records, so the link is
        // asked at most four times.
        table.resize(std::min(table.size() * 4, room));
    }
    // Clamping keeps the loop inside the table whatever count the link reported.
    count = std::clamp<std::int32_t>(count, 0, static_cast<std::int32_t>(table.size()));
    std::array<char, MIO_RECORD_SIZE + 1> serial{};
    for (std::int32_t i = 0; i < count; ++i) {
        const MioDeviceRecord &record = table[static_cast<std::size_t>(i)];
        if (MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()), &record) != MIO_OK) {
            continue;
        }
        FoundAddress found;
        found.wireKind = wireKind;
        // The length is bounded by the field's size, so an address that fills it without a closing
        // zero is still read correctly.
        found.address.assign(record.address, ::strnlen(record.address, sizeof record.address));
        found.serial = serial.data();
        found.transport = found.address.substr(0, found.address.find(':'));
        result.instruments.push_back(std::move(found));
    }
    return linkResult;
}

}  // namespace

SearchResult SearchInstruments()
{
    SearchResult result;
    result.linkResult = SearchWire(MIO_WIRE_USB, kMostInstruments, result);
    if (result.tooMany) {
        return result;
    }
    // The cap holds for both wires together: with USB filling it, a LAN
    // instrument is only counted, not listed.
    const std::size_t left = kMostInstruments - std::min(kMostInstruments, result.instruments.size());
    SearchResult lanPart;
    // One record is asked for even when no room is left. With 4096 USB instruments listed, left is
    // 0; a single LAN instrument then exceeds it, is removed again, and sets tooMany.
    const std::int32_t lan = SearchWire(MIO_WIRE_LAN, std::max<std::size_t>(left, 1), lanPart);
    if (lanPart.tooMany || lanPart.instruments.size() > left) {
        lanPart.instruments.resize(std::min(lanPart.instruments.size(), left));
        result.tooMany = true;
        result.linkResult = MIO_ERR_BUFFER;
    }
    result.instruments.insert(result.instruments.end(), std::make_move_iterator(lanPart.instruments.begin()),
                              std::make_move_iterator(lanPart.instruments.end()));
    if (result.tooMany) {
        return result;
    }
    // A LAN problem (its lock folder) hides none of the USB instruments.
    if (result.linkResult == MIO_OK) {
        result.linkResult = lan;
    }
    return result;
}

std::optional<FoundAddress> LocateInstrument(std::string_view serial)
{
    SearchResult found = SearchInstruments();
    // The link's result is not looked at here, so a transport that failed does not hide an
    // instrument that was listed.
    const auto match = std::find_if(found.instruments.begin(), found.instruments.end(),
                                    [&](const FoundAddress &instrument) { return instrument.serial == serial; });
    if (match == found.instruments.end()) {
        return std::nullopt;
    }
    return std::move(*match);
}

}  // namespace flow
