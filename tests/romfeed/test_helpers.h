// Small helpers shared by the library's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/romfeed/sim_session.h"

namespace romfeed_test {

// The messages the instrument received, in order, as its trace shows them
// (block data as "<N bytes>"), without the *IDN? with which the link opens
// a connection on the LAN (the library itself never asks it).
inline std::vector<std::string> Received(const SimSession &session)
{
    std::ifstream in(session.trace_path());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // "<connection> recv ..." on the simulator's socket; on the LAN
        // "socket <connection> recv ..." and "link <link id> recv ...".
        for (const std::string_view prefix : {"socket ", "link "}) {
            if (line.starts_with(prefix)) {
                line.erase(0, prefix.size());
            }
        }
        const auto at = line.find(" recv ");
        if (at != std::string::npos && line.find_first_not_of("0123456789") == at && line.substr(at + 6) != "*IDN?") {
            out.push_back(line.substr(at + 6));
        }
    }
    return out;
}

// Received() without the status queries.
inline std::vector<std::string> ReceivedCommands(const SimSession &session)
{
    std::vector<std::string> out;
    for (std::string &line : Received(session)) {
        if (line != "STATUS:ERROR?") {
            out.push_back(std::move(line));
        }
    }
    return out;
}

// One binary S-record: type, count, address (most significant byte first),
// data, checksum.
inline std::vector<std::uint8_t> SRecord(std::uint8_t type, std::uint32_t address, int addressBytes,
                                         const std::vector<std::uint8_t> &data = {})
{
    std::vector<std::uint8_t> record{type, static_cast<std::uint8_t>(addressBytes + data.size() + 1)};
    for (int i = addressBytes - 1; i >= 0; --i) {
        record.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    }
    record.insert(record.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::size_t i = 1; i < record.size(); ++i) {
        sum += record[i];
    }
    record.push_back(static_cast<std::uint8_t>(0xFF - (sum & 0xFF)));
    return record;
}

inline void Append(std::vector<std::uint8_t> &to, const std::vector<std::uint8_t> &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace romfeed_test
