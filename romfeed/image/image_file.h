// A regular file opened read-only for the image reader. Anything that is not a
// regular file (directory, FIFO, device) is refused at open, so that a read
// can neither block for ever nor run without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace romfeed::image {

class ImageFile {
public:
    // Opens `path`; is_open() tells whether that worked. A path holding a NUL
    // byte names no file and is refused.
    explicit ImageFile(std::string_view path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // One read call (repeated only when interrupted by a signal). Returns the
    // number of bytes read, 0 at the end of the file, -1 on a read error.
    std::ptrdiff_t Read(std::span<std::uint8_t> buffer);

    // Moves back to the start of the file; false when that fails.
    bool Rewind();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace romfeed::image
