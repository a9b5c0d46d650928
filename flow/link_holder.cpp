#include "flow/link_holder.h"

#include <array>
#include <cstring>

#include "link/meterio.h"

namespace flow {

std::string LinkHolder(std::int32_t linkError, const char *address)
{
    if (linkError != MIO_ERR_IN_USE) {
        return {};
    }
    std::array<char, 256> text{};
    if (MioDescribeHolder(MIO_WIRE_USB, address, text.data(), static_cast<std::int32_t>(text.size())) != MIO_OK) {
        return {};
    }
    return std::string(text.data(), ::strnlen(text.data(), text.size()));
}

}  // namespace flow
