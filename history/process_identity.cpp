/*
 * Identifies the running process and judges later whether a recorded process still lives, using
 * the Linux /proc files and a null signal. ThisProcess gathers the id, start ticks and boot id
 * that IsAlive afterwards compares with the present system. HostName and UserName supply the names
 * for the record, each with a fallback instead of an error.
 */
#include "history/process_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace history {

std::string CurrentBootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    // When the file cannot be opened, the read leaves id empty, which IsAlive takes as not alive.
    std::getline(in, id);
    return id;
}

std::int64_t StartTicksOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses: count
    // from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // at stands on the blank before field 3. Each of the 19 rounds moves it to the next blank, so
    // it ends on the one before field 22.
    std::size_t at = close + 1;
    // Field 3 is the first after ')'; field 22 is the 20th from there.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) {
            return -1;
        }
    }
    try {
        // stoll stops at the blank after the number; text that is no number throws and becomes -1.
        return std::stoll(stat.substr(at + 1));
    } catch (...) {
        return -1;
    }
}

ProcessIdentity ThisProcess()
{
    ProcessIdentity self;
    self.pid = ::getpid();
    self.startTicks = StartTicksOf(::getpid());
    self.bootId = CurrentBootId();
    return self;
}

bool IsAlive(const ProcessIdentity &identity)
{
    if (identity.bootId.empty() || identity.bootId != CurrentBootId()) {
        return false;
    }
    // kill gives zero and negative ids a meaning of their own, process groups among them, so they
    // must not reach it.
    if (identity.pid <= 0) {
        return false;
    }
    const auto pid = static_cast<pid_t>(identity.pid);
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user.
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    // The id may have been given to another process since.
    const std::int64_t ticks = StartTicksOf(pid);
    // Start ticks unknown on either side leave the process counted as alive. With both known they
    // must agree: 5000 recorded and 9000 now means the id was reused.
    return ticks < 0 || identity.startTicks <= 0 || ticks == identity.startTicks;
}

std::string HostName()
{
    char name[256] = {};
    // The array is zeroed and its last byte withheld, so the name is terminated even when it is
    // cut.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "?";
    }
    return name;
}

std::string UserName()
{
    const uid_t uid = ::getuid();
    // sysconf returns -1 when the system names no size; the fixed buffer size then serves.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

}  // namespace history
