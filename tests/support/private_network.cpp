/*
 * Moves the process into a fresh network namespace, directly when it has the rights and otherwise
 * through a user namespace in which it is root. The `ip` program, found by FindProgram(), then
 * brings up the loopback device, which starts out down.
 */
#include "private_network.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "run_program.h"

namespace testsupport {

namespace {

bool write_file(const char *path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    // Closing flushes the buffer, so a write the kernel refuses shows in the stream state only
    // after this.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

std::filesystem::path FindProgram(const std::string &name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Appended last, so PATH wins, while tools in the sbin folders are found even when a user's
    // PATH lacks them.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty())
            continue;
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string EnterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const int first = errno;
        // Without root: as root of a user namespace of our own.
        const uid_t uid = ::getuid();
        // Both ids are read before the switch, because inside the new user namespace they show as
        // unmapped until the maps are written.
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("no network namespace of its own: ") + std::strerror(first) + " (as root), " +
                   std::strerror(errno) + " (in a user namespace)";
        }
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied. A
        // map of "0 1000 1" makes user 1000 outside appear as 0 inside, for one id.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map the user into its user namespace";
        }
    }
    const auto ip = FindProgram("ip");
    if (ip.empty())
        return "no 'ip' program to bring the loopback device up";
    if (RunProgram({ip.string(), "link", "set", "lo", "up"}) != 0)
        return "cannot bring the loopback device up";
    return {};
}

}  // namespace testsupport
