/*
 * Turns a failed open into the holder's description, asking the link only when the error is
 * MIO_ERR_IN_USE.
 */
#include "flow/link_holder.h"

#include <array>
#include <cstring>

#include "link/meterio.h"

namespace flow {

std::string LinkHolder(std::int32_t linkError, std::int32_t wireKind, const char *address)
{
    if (linkError != MIO_ERR_IN_USE) {
        return {};
    }
    std::array<char, 256> text{};
    if (MioDescribeHolder(wireKind, address, text.data(), static_cast<std::int32_t>(text.size())) != MIO_OK) {
        return {};
    }
    // Stops at the first NUL or after 256 bytes, so a full, unterminated buffer is not overrun.
    return std::string(text.data(), ::strnlen(text.data(), text.size()));
}

}  // namespace flow
