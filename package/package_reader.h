// The package reader: what an update file holds, read once from start to end
// without ever holding more than a few small entries in memory.
//
// A package is a tar archive (ustar, GNU, pax or v7; plain or compressed with
// gzip, xz, zstd or bzip2) whose top-level "ModelInfo.txt" begins with the
// model it was made for. Any other file (a raw image, S-records, a zip, a
// compressed file that holds no tar) is no archive, and has no damage.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace package {

// The most a "ModelInfo.txt" may hold: a model name and a little more. A
// "Version.txt" larger than this is not read either.
inline constexpr std::size_t kMaxModelInfoBytes = 4096;

// How many different texts of "ModelInfo.txt" files in folders are kept; an
// archive with more is damaged, so that none of them can go unchecked.
inline constexpr std::size_t kMaxFolderModelInfos = 64;

struct Contents {
    // A tar archive (plain or compressed), sound or not.
    bool isArchive = false;
    // Why the archive cannot be used ("the package is cut short: ..."); empty
    // when it is sound or no archive. A damaged archive hands over nothing else.
    std::string damage;
    // The data of the first top-level "ModelInfo.txt" (the name in any case,
    // "/" and "\" alike, after any number of leading "./"): a regular entry of
    // at most kMaxModelInfoBytes that begins with an ASCII letter or digit,
    // else the archive is damaged.
    std::optional<std::string> modelInfo;
    // The first kMaxModelInfoBytes of each regular "ModelInfo.txt" inside a
    // folder, each different text once, in archive order.
    std::vector<std::string> folderModelInfos;
    // The first line of the first top-level "Version.txt" when it is 1 to 48
    // printable ASCII characters without a comma (the rule the instrument
    // reads it by).
    std::optional<std::string> version;
};

// Reads the regular file open on fd with pread from offset 0: the
// descriptor's offset never moves, so several threads may read one
// descriptor at once.
Contents ReadPackage(int fd);

// The same for bytes in memory.
Contents ReadPackage(std::span<const unsigned char> bytes);

}  // namespace package
