// Paths that name something other than a readable regular file, as a user may
// hand them to a program that expects a firmware file: a FIFO that nobody
// writes, devices, a socket, a folder, an empty file, a file without read
// permission. Each is made under a name of the caller's choice, so that it
// keeps the extension the caller needs (devices as symbolic links to them).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

// TooLarge: a sparse file of 5 GiB, more than a download can take; it must be
// refused from its size alone, never read.
enum class PathKind { FifoWithoutWriter, DevZero, DevNull, Socket, Folder, EmptyFile, Unreadable, TooLarge };

inline const char *KindName(PathKind kind)
{
    switch (kind) {
    case PathKind::FifoWithoutWriter:
        return "FifoWithoutWriter";
    case PathKind::DevZero:
        return "DevZero";
    case PathKind::DevNull:
        return "DevNull";
    case PathKind::Socket:
        return "Socket";
    case PathKind::Folder:
        return "Folder";
    case PathKind::EmptyFile:
        return "EmptyFile";
    case PathKind::Unreadable:
        return "Unreadable";
    case PathKind::TooLarge:
        return "TooLarge";
    }
    return "";
}

// How the programs name the kind when they refuse it (for an empty file,
// tidewell-cli's check of files to send).
inline const char *RefusalReason(PathKind kind)
{
    switch (kind) {
    case PathKind::FifoWithoutWriter:
        return "a FIFO, not a regular file";
    case PathKind::DevZero:
    case PathKind::DevNull:
        return "a character device, not a regular file";
    case PathKind::Socket:
        return "a socket, not a regular file";
    case PathKind::Folder:
        return "a folder, not a regular file";
    case PathKind::EmptyFile:
        return "empty file";
    case PathKind::Unreadable:
        return "not readable (permission denied)";
    case PathKind::TooLarge:
        return "4 GiB or more, more than a download can take";
    }
    return "";
}

// Why a kind cannot be made in this run ("" when it can): root reads a file
// whatever its permission bits say.
inline std::string KindUnavailable(PathKind kind)
{
    if (kind == PathKind::Unreadable && ::geteuid() == 0) {
        return "running as root: a file without read permission is still readable";
    }
    return {};
}

class SpecialPath {
public:
    SpecialPath(const std::filesystem::path &folder, PathKind kind, std::string_view name)
        : kind_(kind), path_((folder / name).string())
    {
        std::filesystem::create_directories(folder);
        switch (kind) {
        case PathKind::FifoWithoutWriter:
            Check(::mkfifo(path_.c_str(), 0600) == 0, "mkfifo");
            break;
        case PathKind::DevZero:
            std::filesystem::create_symlink("/dev/zero", path_);
            break;
        case PathKind::DevNull:
            std::filesystem::create_symlink("/dev/null", path_);
            break;
        case PathKind::Socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            Check(socket_ >= 0 && path_.size() < sizeof address.sun_path, "socket");
            std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
            Check(::bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0, "bind");
            break;
        }
        case PathKind::Folder:
            std::filesystem::create_directory(path_);
            break;
        case PathKind::EmptyFile:
            std::ofstream(path_, std::ios::binary).close();
            break;
        case PathKind::Unreadable:
            std::ofstream(path_, std::ios::binary) << "firmware bytes";
            Check(::chmod(path_.c_str(), 0200) == 0, "chmod");
            break;
        case PathKind::TooLarge:
            std::ofstream(path_, std::ios::binary) << "firmware bytes";
            std::filesystem::resize_file(path_, 5ull << 30);
            break;
        }
    }
    ~SpecialPath()
    {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    SpecialPath(const SpecialPath &) = delete;
    SpecialPath &operator=(const SpecialPath &) = delete;

    const std::string &path() const { return path_; }
    PathKind kind() const { return kind_; }

    // Lets a reader that is stuck opening the FIFO go on: a writer comes and
    // goes, so the reader's open returns and its read sees the end. Nothing
    // for the other kinds.
    void Unblock() const
    {
        if (kind_ == PathKind::FifoWithoutWriter) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    static void Check(bool ok, const char *what)
    {
        if (!ok) {
            throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
        }
    }

    PathKind kind_;
    std::string path_;
    int socket_ = -1;
};

}  // namespace testsupport
