// The receive loop of a read-back block, apart from the link so that it can
// be driven by any source of chunks. The block is announced length + 1 bytes
// of room in all; each receive gets at most one chunk buffer's worth and
// never more than is left of that room.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "link/meterio.h"

namespace romfeed {

struct ChunkReply {
    std::int32_t status = 0;    // what the receive call returned
    std::int32_t received = 0;  // bytes it placed
    std::int32_t end = 0;       // non-zero once the block is complete
};

struct ReceiveOutcome {
    std::int32_t status = 0;     // 0, or the status to report
    std::uint64_t received = 0;  // bytes received in all
};

// receive(span) places at most span.size() bytes at its start; the chunk
// buffers take turns, so that the bytes of one receive stay untouched while
// the next receive fills the other buffer (a caller can still be working on
// them);
// afterChunk(bytes, position) runs after each successful receive with the
// bytes placed and their position in the block. A source that keeps
// delivering after `room` bytes without the end indication, or claims more
// bytes than it was given room for, ends the loop with MIO_ERR_BUFFER; one
// that delivers nothing and no end (it would never finish) with
// MIO_ERR_PROTOCOL.
template <typename Receive, typename AfterChunk>
ReceiveOutcome ReceiveChunks(std::uint64_t room, std::span<const std::span<std::uint8_t>> chunks, Receive receive,
                             AfterChunk afterChunk)
{
    ReceiveOutcome outcome;
    for (std::size_t turn = 0;; ++turn) {
        const std::span<std::uint8_t> chunk = chunks.empty() ? std::span<std::uint8_t>() : chunks[turn % chunks.size()];
        const std::uint64_t left = room - outcome.received;
        if (left == 0 || chunk.empty()) {
            outcome.status = MIO_ERR_BUFFER;
            return outcome;
        }
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const ChunkReply reply = receive(chunk.first(ask));
        if (reply.status != MIO_OK) {
            outcome.status = reply.status;
            return outcome;
        }
        if (reply.received < 0 || static_cast<std::uint64_t>(reply.received) > ask) {
            outcome.status = MIO_ERR_BUFFER;
            return outcome;
        }
        if (reply.received == 0 && reply.end == 0) {
            outcome.status = MIO_ERR_PROTOCOL;
            return outcome;
        }
        const std::uint64_t position = outcome.received;
        outcome.received += static_cast<std::uint64_t>(reply.received);
        afterChunk(std::span<const std::uint8_t>(chunk.first(static_cast<std::size_t>(reply.received))), position);
        if (reply.end != 0) {
            return outcome;
        }
    }
}

// The same with one chunk buffer for every receive.
template <typename Receive, typename AfterChunk>
ReceiveOutcome ReceiveChunks(std::uint64_t room, std::span<std::uint8_t> chunk, Receive receive, AfterChunk afterChunk)
{
    const std::span<std::uint8_t> one[] = {chunk};
    return ReceiveChunks(room, std::span<const std::span<std::uint8_t>>(one), receive, afterChunk);
}

}  // namespace romfeed
