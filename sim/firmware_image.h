// What the simulated boot loader finds at start: the version of the firmware
// image in flash, and whether that image arrived whole since the last start.
//
// The image at the flash write offset is a tar archive; its top-level entry
// "Version.txt" holds the version on its first line. The boot loader takes
// that version only when every byte of the archive, through its two closing
// zero blocks, was written since the instrument last started, and the
// archive is sound. A write cut off part way, or an image without a version,
// leaves the instrument running what it ran before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace sim {

// The flash ranges written since the last start, merged.
class WrittenRanges {
public:
    void add(std::uint64_t begin, std::uint64_t end);
    bool covers(std::uint64_t begin, std::uint64_t end) const;
    void clear() { ranges_.clear(); }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end
};

struct ImageVersion {
    std::string version;
    std::uint64_t end = 0;  // flash offset just past the archive's closing blocks
};

// The version a sound archive at offset carries, nullopt when there is none:
// no archive, a bad header checksum, an entry reaching beyond the flash, no
// closing blocks, no "Version.txt", or a version that is empty, longer than
// 48 bytes or holds a comma or a character that is not printable.
std::optional<ImageVersion> image_version(std::span<const std::uint8_t> flash, std::uint64_t offset);

}  // namespace sim
