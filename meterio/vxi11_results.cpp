/*
 * Decodes the result part of VXI-11 replies, one function per result shape. XDR carries no field
 * names or tags, so the order of the reads is the format. A nonzero error number is still a
 * readable result and is returned as a value for the caller to check.
 */
#include "meterio/vxi11_results.h"

#include "oncrpc/xdr.h"

namespace meterio::vxi11 {

std::optional<LinkResult> read_link_result(std::span<const std::uint8_t> results) {
    oncrpc::XdrReader in(results);
    LinkResult r;
    r.error = in.i32();
    r.lid = in.i32();
    r.abort_port = in.u32();
    r.max_recv_size = in.u32();
    // Tested once after the last read: a reply cut short and one with bytes left over both end
    // here.
    if (!in.done()) {
        return std::nullopt;
    }
    return r;
}

std::optional<WriteResult> read_write_result(std::span<const std::uint8_t> results) {
    oncrpc::XdrReader in(results);
    WriteResult r;
    r.error = in.i32();
    r.size = in.u32();
    if (!in.done()) {
        return std::nullopt;
    }
    return r;
}

std::optional<ReadResult> read_read_result(std::span<const std::uint8_t> results, std::uint32_t request) {
    oncrpc::XdrReader in(results);
    ReadResult r;
    r.error = in.i32();
    r.reason = in.i32();
    // request caps the length: after asking for 100 bytes, a reply holding 101 gives nullopt.
    r.data = in.opaque(request);
    if (!in.done()) {
        return std::nullopt;
    }
    return r;
}

std::optional<std::int32_t> read_error_result(std::span<const std::uint8_t> results) {
    oncrpc::XdrReader in(results);
    const std::int32_t error = in.i32();
    if (!in.done()) {
        return std::nullopt;
    }
    return error;
}

std::optional<std::uint32_t> read_getport_result(std::span<const std::uint8_t> results) {
    oncrpc::XdrReader in(results);
    const std::uint32_t port = in.u32();
    if (!in.done()) {
        return std::nullopt;
    }
    return port;
}

}  // namespace meterio::vxi11
