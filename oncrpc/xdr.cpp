/*
 * Turns bytes into values and back in XDR's big-endian form. Reads rest on u32() and fixed(),
 * which check the bounds and move pos_; opaque() and string() combine the two. A failure clears
 * ok_ for good, so a caller may chain reads and test ok() once at the end. The writer appends to
 * bytes_ and returns itself for chaining.
 */
#include "oncrpc/xdr.h"

namespace oncrpc {

namespace {

constexpr std::size_t padded(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

}  // namespace

std::uint32_t XdrReader::u32()
{
    if (!ok_ || bytes_.size() - pos_ < 4) {
        ok_ = false;
        return 0;
    }
    const auto *p = bytes_.data() + pos_;
    pos_ += 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool XdrReader::boolean()
{
    std::uint32_t value = u32();
    if (value > 1)
        ok_ = false;
    return ok_ && value == 1;
}

std::span<const std::uint8_t> XdrReader::fixed(std::size_t size)
{
    // The bare size is tested first because padded() wraps to 0 for the three largest size_t
    // values. A size of 5 needs 8 bytes left.
    if (!ok_ || size > bytes_.size() - pos_ || padded(size) > bytes_.size() - pos_) {
        ok_ = false;
        return {};
    }
    auto data = bytes_.subspan(pos_, size);
    pos_ += padded(size);
    return data;
}

std::span<const std::uint8_t> XdrReader::opaque(std::size_t max)
{
    std::uint32_t size = u32();
    if (!ok_ || size > max) {
        ok_ = false;
        return {};
    }
    return fixed(size);
}

std::string XdrReader::string(std::size_t max)
{
    auto data = opaque(max);
    return {data.begin(), data.end()};
}

XdrWriter &XdrWriter::u32(std::uint32_t value)
{
    bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    return *this;
}

XdrWriter &XdrWriter::opaque(std::span<const std::uint8_t> data)
{
    u32(static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // Pads the whole buffer, which aligns this item only if what came before was already a
    // multiple of 4, raw() bytes included.
    bytes_.resize(padded(bytes_.size()), 0);
    return *this;
}

XdrWriter &XdrWriter::string(std::string_view text)
{
    return opaque({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

XdrWriter &XdrWriter::raw(std::span<const std::uint8_t> data)
{
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

}  // namespace oncrpc
