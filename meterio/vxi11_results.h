// The results of the calls the VXI-11 channel makes, read from a reply's
// XDR: nullopt when they cannot be read or bytes are left over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace meterio::vxi11 {

struct LinkResult {
    std::int32_t error = 0;
    std::int32_t lid = 0;
    std::uint32_t abort_port = 0;
    std::uint32_t max_recv_size = 0;
};

struct WriteResult {
    std::int32_t error = 0;
    std::uint32_t size = 0;
};

struct ReadResult {
    std::int32_t error = 0;
    std::int32_t reason = 0;
    std::span<const std::uint8_t> data;  // within the results given
};

std::optional<LinkResult> read_link_result(std::span<const std::uint8_t> results);
std::optional<WriteResult> read_write_result(std::span<const std::uint8_t> results);
// More data than the request asked for is unreadable too.
std::optional<ReadResult> read_read_result(std::span<const std::uint8_t> results, std::uint32_t request);
// The results that are only an error number (device_lock, device_clear, device_abort, ...).
std::optional<std::int32_t> read_error_result(std::span<const std::uint8_t> results);
// The portmapper's GETPORT: a port, 0 when nothing is registered.
std::optional<std::uint32_t> read_getport_result(std::span<const std::uint8_t> results);

}  // namespace meterio::vxi11
