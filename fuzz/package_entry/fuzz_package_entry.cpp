// The package archive walk on arbitrary bytes: it must stay within the input
// and, when it finds an entry, hand back data that lies wholly inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wizard/package_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::span<const unsigned char> contents(bytes, size);
    std::span<const unsigned char> data;
    if (wizard::FindPackageEntry(contents, data) == 0) {
        const auto begin = reinterpret_cast<std::uintptr_t>(contents.data());
        const auto at = reinterpret_cast<std::uintptr_t>(data.data());
        // Data begins after a 512-byte header and ends within the input.
        if (at < begin + 512 || at - begin > size || data.size() > size - (at - begin)) {
            std::abort();
        }
    }
    return 0;
}
