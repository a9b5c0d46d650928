#include "romfeed/image/image_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace romfeed::image {

ImageFile::ImageFile(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos) {
        return;
    }
    const std::string terminated(path);
    // Non-blocking only so that opening a FIFO cannot wait for a writer; it has
    // no effect on the regular files that are kept.
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(status.st_size);
}

ImageFile::~ImageFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::ptrdiff_t ImageFile::Read(std::span<std::uint8_t> buffer)
{
    if (fd_ < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool ImageFile::Rewind()
{
    return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
}

}  // namespace romfeed::image
