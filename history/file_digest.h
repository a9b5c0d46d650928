// What the record keeps of a file sent: its size and SHA-256, read so that
// the reading never blocks (a FIFO or a device is not read at all).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace history {

struct FileDigest {
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
};

// The digest of a regular file; nullopt when it cannot be opened, is not a
// regular file or a read fails.
std::optional<FileDigest> DigestOfFile(const std::string &path);

// The digest of what an open file holds, read from its start with pread, so
// that the descriptor's own position (and whoever else reads it) is left
// alone; nullopt when a read fails.
std::optional<FileDigest> DigestOfDescriptor(int fd);

// 64 lower-case hexadecimal digits.
std::string HexText(const std::array<std::uint8_t, 32> &bytes);
std::string HexText(const std::string &bytes);

}  // namespace history
