#include "flow/instrument_search.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/meterio.h"

namespace flow {

namespace {

constexpr std::size_t kFirstTable = 64;

}  // namespace

SearchResult SearchInstruments()
{
    SearchResult result;
    std::vector<MioDeviceRecord> table(kFirstTable);
    std::int32_t count = 0;
    while (true) {
        result.linkResult =
            MioSearchDevices(MIO_WIRE_USB, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr);
        if (result.linkResult != MIO_ERR_BUFFER) {
            break;
        }
        if (table.size() >= kMostInstruments) {
            result.tooMany = true;
            break;
        }
        table.resize(std::min(table.size() * 4, kMostInstruments));
    }
    count = std::clamp<std::int32_t>(count, 0, static_cast<std::int32_t>(table.size()));
    std::array<char, MIO_RECORD_SIZE + 1> serial{};
    for (std::int32_t i = 0; i < count; ++i) {
        const MioDeviceRecord &record = table[static_cast<std::size_t>(i)];
        if (MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()), &record) != MIO_OK) {
            continue;
        }
        result.instruments.push_back(
            {std::string(record.address, ::strnlen(record.address, sizeof record.address)), serial.data()});
    }
    return result;
}

}  // namespace flow
