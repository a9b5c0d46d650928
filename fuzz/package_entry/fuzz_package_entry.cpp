// The package archive walks on arbitrary bytes: they must stay within the
// input and, when they find an entry, hand back data that lies wholly inside
// it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wizard/package_check.h"

namespace {

// Data begins after a 512-byte header and ends within the input.
void CheckWithin(std::span<const unsigned char> contents, std::span<const unsigned char> data)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(contents.data());
    const auto at = reinterpret_cast<std::uintptr_t>(data.data());
    if (at < begin + 512 || at - begin > contents.size() || data.size() > contents.size() - (at - begin)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::span<const unsigned char> contents(bytes, size);
    std::span<const unsigned char> data;
    if (wizard::FindPackageEntry(contents, data) == 0) {
        CheckWithin(contents, data);
    }
    const wizard::PackageInspection inspection = wizard::InspectPackage(contents);
    if (inspection.modelInfo) {
        // Only a sound package hands over its entry, and never a large one.
        if (!inspection.isPackage || !inspection.damage.empty() ||
            inspection.modelInfo->size() > wizard::kMaxModelInfoBytes) {
            std::abort();
        }
        CheckWithin(contents, *inspection.modelInfo);
    }
    return 0;
}
