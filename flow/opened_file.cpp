/*
 * Opens a file once and keeps its first fstat result as the baseline for the rest of the run.
 * Open() judges kind and size before an object exists, Changed() compares the baseline with the
 * open file and with what the path names now, and Digest() reads through the same shared
 * descriptor.
 */
#include "flow/opened_file.h"

#include <system_error>

namespace flow {

namespace {

bool SameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::shared_ptr<OpenedFile> OpenedFile::Open(const std::string &path, Failure &failure, std::string &reason)
{
    failure = Failure::None;
    reason.clear();
    auto file = std::make_shared<platform::RegularFile>(path);
    if (!file->is_open()) {
        failure = file->IsNoRegularFile() ? Failure::Refused : Failure::Unreadable;
        reason = file->Reason();
        return nullptr;
    }
    struct stat status {};
    // Asks the descriptor, not the path, so size and identity belong to the file opened even if
    // the path is renamed over meanwhile.
    if (::fstat(file->descriptor(), &status) != 0) {
        failure = Failure::Unreadable;
        reason = "cannot be looked at";
        return nullptr;
    }
    // A file of exactly kLargestFileSent bytes still passes.
    if (static_cast<std::uint64_t>(status.st_size) > kLargestFileSent) {
        failure = Failure::Refused;
        reason = "4 GiB or more, more than a download can take";
        return nullptr;
    }
    return std::shared_ptr<OpenedFile>(new OpenedFile(path, std::move(file), status));
}

// The parameter file is empty once moved, so the descriptor is read from m_file, which must stay
// declared before m_descriptorPath. That path works only while the descriptor stays open.
OpenedFile::OpenedFile(std::string path, std::shared_ptr<platform::RegularFile> file, const struct stat &status)
    : m_path(std::move(path)), m_file(std::move(file)),
      m_descriptorPath("/proc/self/fd/" + std::to_string(m_file->descriptor())),
      m_size(static_cast<std::uint64_t>(status.st_size)), m_status(status)
{
}

std::string OpenedFile::Changed() const
{
    struct stat now {};
    if (::fstat(m_file->descriptor(), &now) != 0) {
        return "it can no longer be looked at";
    }
    if (now.st_size != m_status.st_size) {
        return "its size changed from " + std::to_string(m_status.st_size) + " to " + std::to_string(now.st_size) +
               " bytes while it was sent";
    }
    struct stat named {};
    // Device and inode together identify a file; a path that no longer resolves is reported as
    // replaced too.
    if (::stat(m_path.c_str(), &named) != 0 || named.st_dev != m_status.st_dev || named.st_ino != m_status.st_ino) {
        return "another file took its place while it was sent";
    }
    // ctime moves with every change to the contents and with a rename or
    // unlink of the file itself.
    if (!SameTime(now.st_mtim, m_status.st_mtim) || !SameTime(now.st_ctim, m_status.st_ctim)) {
        return "it was changed while it was sent";
    }
    return {};
}

// Concurrent first callers wait in call_once, then all share one result. If the fallback throws as
// well, the flag stays unset and the next call tries again.
std::shared_future<std::optional<history::FileDigest>> OpenedFile::Digest() const
{
    std::call_once(m_digestStarted, [this] {
        // The task holds the file open for as long as it reads.
        auto digest = [file = m_file] { return history::DigestOfDescriptor(file->descriptor()); };
        try {
            m_digest = std::async(std::launch::async, digest).share();
        } catch (const std::system_error &) {
            // No thread to be had: the caller waits for it here instead.
            m_digest = std::async(std::launch::deferred, digest).share();
        }
    });
    return m_digest;
}

}  // namespace flow
