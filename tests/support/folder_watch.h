// Waiting for a folder's entries to become what a test expects (a socket
// or device node appearing or leaving), woken by the kernel each time an
// entry is made, removed or renamed, instead of sleeping between looks.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

namespace testsupport {

// True once done() holds, false when it still does not after limit. done()
// is also asked once a second besides every change: some files become
// usable only after the change that made them.
inline bool WaitForFolderChange(const std::filesystem::path &folder, const std::function<bool()> &done,
                                std::chrono::milliseconds limit)
{
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) {
        ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < until) {
        pollfd changed{watch, POLLIN, 0};
        ::poll(&changed, watch >= 0 ? 1 : 0, 1000);
        std::array<char, 4096> events{};
        while (watch >= 0 && ::read(watch, events.data(), events.size()) > 0) {
        }
        ok = done();
    }
    if (watch >= 0) {
        ::close(watch);
    }
    return ok;
}

}  // namespace testsupport
