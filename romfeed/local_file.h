// Reading files from the local disk into owned buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "romfeed/transfer_buffer.h"

namespace romfeed {

// localPath with every backslash turned into "/".
std::string NormalizePath(std::string_view localPath);

// Files of 4 GiB or more are refused before a transfer starts.
inline constexpr std::uint64_t kMaxFileLength = 0xFFFFFFFFull;

// The whole file in a buffer of exactly its length: 0, -3, -4 or -5.
std::int32_t ReadPlainFile(const std::string &path, pf_window *window, TransferBuffer &data,
                           std::uint64_t &length);

// The file's length by name, without opening it; false when it cannot be
// found out (the open later reports why).
bool LocalFileLength(const std::string &path, std::uint64_t &length);

// An open local file, read-only; others may read and write it meanwhile.
class LocalFile {
public:
    // On failure (0, -3 reported), valid() is false.
    explicit LocalFile(const std::string &path);
    ~LocalFile();
    LocalFile(const LocalFile &) = delete;
    LocalFile &operator=(const LocalFile &) = delete;

    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }
    std::uint64_t length() const { return length_; }

    // Reads from the start into buffer until it is full or the file ends;
    // returns the bytes read.
    std::uint64_t ReadAll(std::uint8_t *buffer, std::uint64_t size);

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace romfeed
