/*
 * Guards a file with an advisory flock() and names the process that has it. open_lock_file yields
 * a descriptor, lock_exclusively locks it, and after a refusal find_lock_holder looks the file's
 * device and inode up in /proc/locks for describe_holder to put into words. The lock lives with
 * the open file, so the caller keeps the descriptor for as long as it needs the lock.
 */
#include "meterio/instrument_lock.h"

#include "meterio/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace meterio {

MioError open_lock_file(const std::string &path, UniqueFd &fd) {
    // O_CLOEXEC matters for the lock itself: a program started with exec that inherited the
    // descriptor would keep the lock alive after this process closed its own.
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        return errno == EACCES || errno == EPERM ? MIO_ERR_ACCESS : MIO_ERR_OPEN;
    }
    struct stat st {};
    // Asked of the descriptor, not the path, so the file checked is the one that gets locked.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd = UniqueFd();
        return MIO_ERR_OPEN;
    }
    return MIO_OK;
}

MioError lock_exclusively(int fd) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        return MIO_OK;
    }
    return errno == EWOULDBLOCK ? MIO_ERR_IN_USE : MIO_ERR_IO;
}

// Lines look like "3: FLOCK  ADVISORY  WRITE 4711 00:05:123 0 EOF"; a
// process waiting for the lock is listed as "3: -> FLOCK ...".
bool find_lock_holder(dev_t device, ino_t inode, LockHolder &holder, const std::string &locks_file) {
    std::ifstream locks(locks_file);
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) {
            continue;
        }
        unsigned major_number = 0, minor_number = 0;
        std::uintmax_t node = 0;
        // Device numbers are hexadecimal and the inode decimal: "00:05:123" gives major 0, minor
        // 5, inode 123.
        if (std::sscanf(where.c_str(), "%x:%x:%" SCNuMAX, &major_number, &minor_number, &node) != 3) {
            continue;
        }
        if (major_number != major(device) || minor_number != minor(device) || node != inode || pid <= 0) {
            continue;
        }
        holder.pid = pid;
        holder.name.clear();
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, holder.name);
        for (char &c : holder.name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';  // a program may name itself anything
            }
        }
        return true;
    }
    return false;
}

std::string describe_holder(const LockHolder &holder) {
    std::string text = "in use by process " + std::to_string(holder.pid);
    if (!holder.name.empty()) {
        text += " (" + holder.name + ")";
    }
    return text;
}

}  // namespace meterio
