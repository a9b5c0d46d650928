/*
 * Reads a settings file whole and puts a new version in its place through a temporary file. A
 * writer first calls ResolveWriteTarget, because rename() acts on a link itself and not on the
 * file behind it, then reads that target and passes it to ReplaceFile. Two small owner types clean
 * up on every return: FileDescriptor closes, TemporaryFile closes and unlinks. The functions
 * report failure as an errno value, with 0 for success.
 */
#include "platform/profile_file.h"

#include "platform/regular_file.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { Close(); }

    void Reset(int fd)
    {
        Close();
        fd_ = fd;
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

    // Closes now and reports what close() said.
    int Close()
    {
        if (fd_ < 0) {
            return 0;
        }
        const int result = ::close(fd_);
        // Forgotten whatever close() returned, so that the destructor cannot close the number
        // again after another open has been given it.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        fd.Close();
        // An empty path means that no file was created; after the rename the name is gone, and
        // kept stops an unlink of whatever might take it next.
        if (!path.empty() && !kept) {
            ::unlink(path.c_str());
        }
    }

    std::string path;
    FileDescriptor fd;
    bool kept = false;
};

std::string FolderOf(const std::string &path)
{
    // "/a/b.ini" gives "/a", "/b.ini" gives "/" and "b.ini" gives ".", so the result can always be
    // opened as a folder.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a new file beside path that no one else can have opened: O_EXCL
// also refuses to follow a link planted under the chosen name.
int CreateTemporaryBeside(const std::string &path, TemporaryFile &temporary)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Leave room in the name for the prefix and suffix.
    const std::string stem(CutUtf8(name, NAME_MAX - 40));

    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        // For "/a/b.ini" this gives a name like "/a/.b.ini.812-0-4711.tmp". With a ten-digit
        // process id and counter, 34 bytes stand around the stem, which fits in the 40 left free.
        const std::string candidate = folder + "." + stem + "." + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks % 1000000U) +
                                      ".tmp";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary.path = candidate;
            temporary.fd.Reset(fd);
            return 0;
        }
        // Only a name already taken is worth another try, as the counter makes the next candidate
        // differ; other errors would just repeat.
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

int WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // write() may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

int ReadWholeFile(const std::string &path, FileContent &content)
{
    RegularFile file(path);
    if (!file.is_open()) {
        return file.error();
    }
    if (file.size() > kMaxProfileBytes) {
        return EFBIG;
    }

    std::string text;
    text.resize(static_cast<std::size_t>(file.size()));
    std::size_t used = 0;
    // The file may change while it is read: read to its end, but never past
    // the limit.
    for (;;) {
        // A full buffer does not prove the end of the file, only a read of 0 does. A file of 100
        // bytes fills the buffer, which grows to 4196, and the next read returns 0. An empty file
        // also grows first, since a read into no space would return 0 too.
        if (used == text.size()) {
            if (text.size() > kMaxProfileBytes) {
                return EFBIG;
            }
            text.resize(text.size() + 4096);
        }
        const std::ptrdiff_t got =
            file.Read({reinterpret_cast<std::uint8_t *>(text.data()) + used, text.size() - used});
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    content.text = std::move(text);
    content.mode = file.permissions();
    return 0;
}

int ResolveWriteTarget(const std::string &path, std::string &target)
{
    struct stat status {};
    // A failed lstat() is no error here: a missing file may be about to be created, and other
    // trouble shows when the path is used. A link that leads nowhere does fail, in realpath().
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        target = path;
        return 0;
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return errno;
    }
    target = resolved.get();
    return 0;
}

int ReplaceFile(const std::string &path, std::string_view text, std::optional<mode_t> mode)
{
    // Every early return below removes the file through this object; the errno value is copied
    // into the result before the destructor runs.
    TemporaryFile temporary;
    if (const int error = CreateTemporaryBeside(path, temporary)) {
        return error;
    }
    // Set explicitly because the creation mask has already cut the mode given to open().
    if (mode && ::fchmod(temporary.fd.Get(), *mode) != 0) {
        return errno;
    }
    if (const int error = WriteAll(temporary.fd.Get(), text)) {
        return error;
    }
    // Must come before the rename, or a crash could leave the new name pointing at content that
    // never reached the disk.
    if (::fsync(temporary.fd.Get()) != 0) {
        return errno;
    }
    // Closed by hand because some file systems report a write error only here, while path still
    // holds the old content.
    if (const int error = temporary.fd.Close()) {
        return error;
    }
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
        return errno;
    }
    temporary.kept = true;

    // Make the rename itself durable. The new content is in place already,
    // so a failure here does not turn the write into a failed one.
    FileDescriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) {
        ::fsync(folder.Get());
    }
    return 0;
}

}  // namespace platform
