/*
 * Wraps the link's send and receive calls into whole exchanges and checks each with GoogleTest as
 * it goes. The two flash helpers go through query() to read the instrument's error status, which
 * in turn collects its answer with receive_all().
 */
#include "tests/support/link_calls.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testsupport::link {

std::string receive_all(std::int32_t id, std::int32_t chunk)
{
    std::string reply;
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    for (;;) {
        std::int32_t length = -1;
        const auto r = MioReceive(id, buffer.data(), chunk, &length);
        EXPECT_EQ(r, MIO_OK);
        if (r != MIO_OK) {
            return reply;
        }
        reply.append(buffer.data(), static_cast<std::size_t>(length));
        // A chunk that is not full marks the end. With 512-byte chunks, a reply of 600 bytes takes
        // two receives (512 and 88), while one of exactly 512 needs another receive to see the
        // end.
        if (length < chunk) {
            return reply;
        }
    }
}

std::string query(std::int32_t id, const char *command)
{
    EXPECT_EQ(MioSend(id, command), MIO_OK) << command;
    return receive_all(id);
}

void direct_write(std::int32_t id, const std::vector<std::uint8_t> &data, std::size_t piece)
{
    ASSERT_EQ(MioSend(id, ":FLASHROM:DIRECTWRITE:OFFSET #H00000000"), MIO_OK);
    ASSERT_EQ(query(id, "STATUS:ERROR?"), "0,\"No error\"\n");
    const std::string count = std::to_string(data.size());
    // The block header gives the number of digits, then the byte count: 300 bytes of data make
    // "#3300".
    std::string header = ":FLASHROM:DIRECTWRITE:EXECUTE #" + std::to_string(count.size()) + count;
    std::vector<std::uint8_t> message(header.begin(), header.end());
    message.insert(message.end(), data.begin(), data.end());
    // Header and data are cut as one message, so a piece may hold parts of both. Only the final
    // piece carries the end flag 1. `piece` must be above zero or the loop never advances.
    for (std::size_t at = 0; at < message.size(); at += piece) {
        const auto n = std::min(piece, message.size() - at);
        const bool last = at + n == message.size();
        ASSERT_EQ(MioSendOnly(id, message.data() + at, static_cast<std::int32_t>(n), last ? 1 : 0), MIO_OK);
    }
    ASSERT_EQ(query(id, "STATUS:ERROR?"), "0,\"No error\"\n");
}

void request_dump(std::int32_t id, std::size_t length)
{
    ASSERT_EQ(MioSend(id, ":DUMPENABLE"), MIO_OK);
    ASSERT_EQ(query(id, "STATUS:ERROR?"), "0,\"No error\"\n");
    const std::string command = ":DUMPBIN? #H00000000," + std::to_string(length) + ",BYTE,0";
    ASSERT_EQ(MioSend(id, command.c_str()), MIO_OK);
}

}  // namespace testsupport::link
