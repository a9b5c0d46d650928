/*
 * Opens a path only if it names a regular file and then reads it through plain system calls. The
 * constructor does all the checking and leaves the object either open, with size and permissions
 * taken from the descriptor, or closed, with error_ and perhaps type_ set for Reason. Read moves
 * on from the current position, while ReadAll first goes back to the start.
 */
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The error of a path that is there but is no regular file.
int ErrorOfType(mode_t type)
{
    return S_ISDIR(type) ? EISDIR : EINVAL;
}

}  // namespace

const char *FileTypeName(mode_t type)
{
    switch (type & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a file";
    }
}

RegularFile::RegularFile(std::string_view path)
{
    // The system calls stop at the first NUL, so "a.ini" followed by NUL and "x" would otherwise
    // open "a.ini".
    if (path.find('\0') != std::string_view::npos) {
        error_ = ENOENT;
        return;
    }
    const std::string terminated(path);
    struct stat status {};
    // stat() follows symbolic links, so a link to a regular file is accepted.
    if (::stat(terminated.c_str(), &status) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        type_ = status.st_mode & S_IFMT;
        error_ = ErrorOfType(type_);
        return;
    }
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    if (::fstat(fd, &status) != 0) {
        // Saved before close(), which may change errno.
        error_ = errno;
        ::close(fd);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        // Swapped for something else between the two looks.
        type_ = status.st_mode & S_IFMT;
        error_ = ErrorOfType(type_);
        ::close(fd);
        return;
    }
    // Set only after the last check, because an fd_ of 0 or more is what marks the object as open.
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(status.st_size);
    // Keeps the set-id and sticky bits along with the permissions, without the type: 0100644
    // becomes 0644.
    permissions_ = status.st_mode & 07777;
}

RegularFile::~RegularFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RegularFile::Reason() const
{
    if (fd_ >= 0) {
        return {};
    }
    // Tested before error_, whose EINVAL would tell a person nothing about a FIFO or a device.
    if (type_ != 0) {
        return std::string(FileTypeName(type_)) + ", not a regular file";
    }
    switch (error_) {
    case ENOENT:
        return "no such file";
    case EACCES:
        return "not readable (permission denied)";
    default:
        return std::strerror(error_);
    }
}

std::ptrdiff_t RegularFile::Read(std::span<std::uint8_t> buffer)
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

std::uint64_t RegularFile::ReadAll(std::span<std::uint8_t> buffer)
{
    if (!Rewind()) {
        return 0;
    }
    std::uint64_t done = 0;
    while (done < buffer.size()) {
        const std::ptrdiff_t got = Read(buffer.subspan(static_cast<std::size_t>(done)));
        // The end of the file and a read error both stop the loop, and the bytes read so far are
        // still counted.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

bool RegularFile::Rewind()
{
    return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
}

}  // namespace platform
