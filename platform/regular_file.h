// A local file opened for reading so that the open can never wait: only a
// regular file is opened at all, and nothing that stands in its place (a
// FIFO without a writer, a device, a socket, a folder) stalls or fools the
// reader. Every reader of a file the user named (firmware, image, package,
// settings) goes through this one door.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// "a folder", "a FIFO", "a character device", "a block device" or "a socket"
// for the type bits of a st_mode; "not a file" for anything else.
const char *FileTypeName(mode_t type);

class RegularFile {
public:
    // Opens path read-only; is_open() tells whether that worked. The path is
    // looked at first, so that a device is never opened (opening one can
    // have effects of its own); the open does not wait (O_NONBLOCK, for a
    // FIFO put there meanwhile) and what was opened is looked at once more.
    // A path holding a NUL byte names no file.
    explicit RegularFile(std::string_view path);
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The open descriptor, -1 when not open; it stays the file's own.
    int descriptor() const { return fd_; }
    // 0 when open; otherwise an errno value: what the system said (ENOENT,
    // EACCES, ...), EISDIR for a folder, EINVAL for anything else that is
    // not a regular file.
    int error() const { return error_; }
    // The path is there but names something other than a regular file.
    bool IsNoRegularFile() const { return type_ != 0; }
    // Why the file was refused, for a person ("no such file", "a FIFO, not a
    // regular file", ...); empty when it is open.
    std::string Reason() const;

    // The file's size and permission bits when it was opened.
    std::uint64_t size() const { return size_; }
    mode_t permissions() const { return permissions_; }

    // One read call (repeated only when interrupted by a signal). Returns the
    // number of bytes read, 0 at the end of the file, -1 on a read error.
    std::ptrdiff_t Read(std::span<std::uint8_t> buffer);

    // Reads from the start until the buffer is full or the file ends (one
    // read may return less than asked; above 2 GiB it always does). Returns
    // the bytes read.
    std::uint64_t ReadAll(std::span<std::uint8_t> buffer);

    // Moves back to the start of the file; false when that fails.
    bool Rewind();

private:
    int fd_ = -1;
    int error_ = 0;
    mode_t type_ = 0;  // the kind of a refused file that exists, else 0
    std::uint64_t size_ = 0;
    mode_t permissions_ = 0;
};

}  // namespace platform
