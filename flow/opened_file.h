// A file that a run sends, opened once: the package check, the digest kept
// in the history and every instrument's download all read this one open
// file, so that what was checked is what is sent, even when another file is
// renamed over the path meanwhile (a second download finishing, a sync tool).
//
// The library takes a path; DescriptorPath() names the open file itself
// ("/proc/self/fd/N"), so each download opens the same file anew, with a
// position of its own. A file that is changed in place during the run is
// told by Changed(), and the run does not count as a success.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "history/file_digest.h"
#include "package/largest_file.h"
#include "platform/regular_file.h"

namespace flow {

using package::kLargestFileSent;

class OpenedFile {
public:
    enum class Failure {
        None,
        Unreadable,  // missing or not readable: the download says why, as for any path
        Refused,     // no regular file, or too large for a download: nothing may be sent
    };
    // Opens path for reading. Null when it cannot be opened: failure says
    // how, reason why ("no such file", "a FIFO, not a regular file",
    // "4 GiB or more"), judged without reading anything.
    static std::shared_ptr<OpenedFile> Open(const std::string &path, Failure &failure, std::string &reason);

    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;

    // The path as the user named it, for texts and the history.
    const std::string &Path() const { return m_path; }
    int Descriptor() const { return m_file->descriptor(); }
    // A path that opens this same file: "/proc/self/fd/N".
    const std::string &DescriptorPath() const { return m_descriptorPath; }
    std::uint64_t Size() const { return m_size; }

    // Why the file is no longer what was opened: its size or time stamps
    // changed, or the path names another file now. Empty when unchanged.
    std::string Changed() const;

    // The size and SHA-256 of the bytes, computed once for everyone who asks
    // (on a thread of its own, begun by the first call); nullopt when a read
    // failed.
    std::shared_future<std::optional<history::FileDigest>> Digest() const;

private:
    OpenedFile(std::string path, std::shared_ptr<platform::RegularFile> file, const struct stat &status);

    std::string m_path;
    // Shared with the digest's thread, which may outlive this object.
    std::shared_ptr<platform::RegularFile> m_file;
    std::string m_descriptorPath;
    std::uint64_t m_size = 0;
    struct stat m_status {};
    mutable std::once_flag m_digestStarted;
    mutable std::shared_future<std::optional<history::FileDigest>> m_digest;
};

}  // namespace flow
