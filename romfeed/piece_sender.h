// Sends one definite-length block as pieces of 131072 bytes through
// MioSendOnly, only the last one marked as the end of the message.
// The block is a header followed by data; they need not be adjacent in
// memory: only the one piece that straddles them is put together in
// `staging`, every other piece goes straight from the data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "link/meterio.h"

namespace romfeed {

inline constexpr std::uint64_t kPieceSize = 131072;

struct PieceFailure {
    bool failed = false;
    bool lastPiece = false;        // the failing piece carried the end flag
    std::uint64_t sentBefore = 0;  // block bytes accepted before the failing piece
    std::int32_t error = 0;        // MioGetLastError right after the failure
};

// Bytes `staging` must hold for a block with this header and data length.
inline std::uint64_t StagingSize(std::size_t headerLength, std::uint64_t dataLength)
{
    return headerLength == 0 ? 0 : std::min<std::uint64_t>(kPieceSize, headerLength + dataLength);
}

// afterEarlierPiece(sentSoFar, total) runs after each piece but the last.
template <typename AfterEarlierPiece>
PieceFailure SendPieces(std::int32_t id, std::string_view header, std::span<const std::uint8_t> data,
                        std::span<std::uint8_t> staging, AfterEarlierPiece afterEarlierPiece)
{
    const std::uint64_t total = header.size() + data.size();
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::uint64_t length = std::min(kPieceSize, total - sent);
        const bool last = sent + length == total;
        const std::uint8_t *piece = nullptr;
        if (sent >= header.size()) {
            piece = data.data() + (sent - header.size());
        } else {
            // Only the first piece can hold header bytes (a header is far
            // shorter than a piece).
            const std::size_t fromHeader = header.size() - static_cast<std::size_t>(sent);
            const std::size_t fromData = static_cast<std::size_t>(length) - fromHeader;
            std::memcpy(staging.data(), header.data() + sent, fromHeader);
            if (fromData != 0) {
                std::memcpy(staging.data() + fromHeader, data.data(), fromData);
            }
            piece = staging.data();
        }
        if (MioSendOnly(id, piece, static_cast<std::int32_t>(length), last ? 1 : 0) != MIO_OK) {
            return {true, last, sent, MioGetLastError(id)};
        }
        sent += length;
        if (!last) {
            afterEarlierPiece(sent, total);
        }
    }
    return {};
}

}  // namespace romfeed
