// The package reader on arbitrary bytes: it must not crash, and what it hands
// over keeps its bounds: nothing from a damaged archive or from a file that
// is no archive, and from a sound one only small, well-formed texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "package/package_reader.h"
#include "package/version_line.h"

namespace {

void Require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const package::Contents contents = package::ReadPackage(std::span<const unsigned char>(bytes, size));
    if (!contents.isArchive || !contents.damage.empty()) {
        Require(contents.isArchive || contents.damage.empty());
        Require(!contents.modelInfo && contents.folderModelInfos.empty() && !contents.version);
        return 0;
    }
    if (contents.modelInfo) {
        const std::string &text = *contents.modelInfo;
        Require(!text.empty() && text.size() <= package::kMaxModelInfoBytes &&
                IsAsciiAlnum(static_cast<unsigned char>(text.front())));
    }
    Require(contents.folderModelInfos.size() <= package::kMaxFolderModelInfos);
    for (const std::string &text : contents.folderModelInfos) {
        Require(text.size() <= package::kMaxModelInfoBytes);
        Require(std::count(contents.folderModelInfos.begin(), contents.folderModelInfos.end(), text) == 1);
    }
    if (contents.version) {
        Require(package::VersionLine(*contents.version) == contents.version);
    }
    return 0;
}
