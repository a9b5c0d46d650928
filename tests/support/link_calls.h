// Calls on the instrument link that the link's tests make again and again:
// a connection closed at the end of a test, whole replies, and the
// direct-write and read-back sequences of the download library.
#pragma once

#include "link/meterio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::link {

// An open connection, closed at the end of the test.
struct Connection {
    std::int32_t id = -1;
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection()
    {
        if (id != -1) {
            MioFinish(id);
        }
    }
};

// One whole reply, read in chunks of `chunk` bytes.
std::string receive_all(std::int32_t id, std::int32_t chunk = 512);

std::string query(std::int32_t id, const char *command);

// Writes data into the instrument's flash at offset 0 with the direct-write
// block, sent in pieces of at most `piece` bytes as the download library does.
void direct_write(std::int32_t id, const std::vector<std::uint8_t> &data, std::size_t piece);

// Asks for a read-back of `length` bytes of flash from offset 0; the block
// is then read with MioReceiveBlockHeader and MioReceiveBlockData.
void request_dump(std::int32_t id, std::size_t length);

}  // namespace testsupport::link
