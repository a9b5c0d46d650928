// XDR (RFC 4506) for ONC RPC messages: big-endian 4-byte units, opaque data
// and strings padded to a multiple of 4. The reader never trusts a length
// before checking it against what is left and the caller's cap: a failed
// read leaves the reader failed, and every later read yields nothing.
// Used by the simulated instrument and the instrument link alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oncrpc {

class XdrReader {
public:
    explicit XdrReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // It reads in place: never from a temporary.
    explicit XdrReader(std::vector<std::uint8_t> &&) = delete;

    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool boolean();  // 0 or 1; anything else fails
    // Variable-length opaque data of at most `max` bytes.
    std::span<const std::uint8_t> opaque(std::size_t max);
    std::string string(std::size_t max);
    // Fixed-length opaque data (padding skipped).
    std::span<const std::uint8_t> fixed(std::size_t size);

    bool ok() const { return ok_; }
    std::size_t left() const { return ok_ ? bytes_.size() - pos_ : 0; }
    std::span<const std::uint8_t> rest() const { return ok_ ? bytes_.subspan(pos_) : std::span<const std::uint8_t>{}; }
    // Everything read and nothing left over.
    bool done() const { return ok_ && pos_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class XdrWriter {
public:
    XdrWriter &u32(std::uint32_t value);
    XdrWriter &i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    XdrWriter &boolean(bool value) { return u32(value ? 1 : 0); }
    XdrWriter &opaque(std::span<const std::uint8_t> data);
    XdrWriter &string(std::string_view text);
    XdrWriter &raw(std::span<const std::uint8_t> data);  // already encoded

    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace oncrpc
