/*
 * Keeps programs of one user from talking to the same LAN host at once. take() prepares the
 * private folder, opens the host's lock file, locks it and empties it; record_serial() needs that
 * lock held. A take() that finds the lock in use reads the file instead and keeps a valid serial
 * number from it for held_serial(). Programs exclude each other only when their environment leads
 * them to the same folder.
 */
#include "meterio/lan_lock.h"

#include "meterio/address.h"
#include "meterio/sim_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace meterio {

namespace {

// File names stay below NAME_MAX: a longer host name is named by its hash.
constexpr std::size_t kReadableHostMax = 200;

FolderProblemReport report_folder("instruments on the LAN cannot be used");

// Another local user who could write into the folder could hold our locks
// or plant serial numbers: only a private folder is used.
MioError prepare_folder(const std::string &folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno == EACCES || errno == EPERM ? MIO_ERR_ACCESS : MIO_ERR_OPEN;
    }
    const auto check = check_private_folder(folder);
    if (check == FolderCheck::Private) {
        report_folder({});
        return MIO_OK;
    }
    report_folder(describe_folder_check(folder, check));
    return check == FolderCheck::Unreadable || check == FolderCheck::Missing ? MIO_ERR_OPEN : MIO_ERR_ACCESS;
}

// Lower case first, so that "DMM" and "dmm" share one lock. With "host-" and ".lock" around it, a
// key of 200 bytes makes a file name of 210.
std::string host_key(const std::string &host) {
    std::string key = host;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key.size() <= kReadableHostMax) {
        return key;
    }
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same in every program
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(hash));
    return std::string("hash-") + text.data();
}

}  // namespace

std::string lan_lock_folder() {
    if (const char *dir = std::getenv("METERIO_LAN_LOCK_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/meterio-lan";
    }
    return "/tmp/meterio-lan-" + std::to_string(::getuid());
}

std::string lan_lock_path(const std::string &folder, const LanResource &resource) {
    return folder + "/host-" + host_key(resource.host) + ".lock";
}

MioError LanLock::take(const LanResource &resource) {
    // A lock from an earlier take() is given up first: flock() counts a second open of the same
    // file as a rival even within one process, so taking the same host again would fail against
    // ourselves.
    fd_.reset();
    held_serial_.clear();
    const auto folder = lan_lock_folder();
    if (const auto r = prepare_folder(folder); r != MIO_OK) {
        return r;
    }
    const auto path = lan_lock_path(folder, resource);
    UniqueFd fd;
    if (const auto r = open_lock_file(path, fd); r != MIO_OK) {
        return r;
    }
    const auto r = lock_exclusively(fd.get());
    if (r == MIO_ERR_IN_USE) {
        // One byte more than a serial number may have: an overlong file then reads as too long and
        // is ignored, instead of being cut to something that looks valid.
        std::array<char, MIO_SERIAL_MAX + 1> text{};
        const auto n = ::pread(fd.get(), text.data(), text.size(), 0);
        if (n > 0 && static_cast<std::size_t>(n) <= MIO_SERIAL_MAX) {
            const std::string_view serial(text.data(), static_cast<std::size_t>(n));
            if (is_valid_serial(serial)) {
                held_serial_ = serial;
            }
        }
        return r;
    }
    if (r != MIO_OK) {
        return MIO_ERR_OPEN;
    }
    // What an earlier holder verified says nothing about the host now.
    if (::ftruncate(fd.get(), 0) != 0) {
        return MIO_ERR_OPEN;
    }
    // Handed over last, so held() is true only once the lock is taken and the old serial number is
    // gone.
    fd_ = std::move(fd);
    return MIO_OK;
}

MioError LanLock::record_serial(std::string_view serial) {
    if (!fd_.valid() || !is_valid_serial(serial)) {
        return MIO_ERR_ARGUMENT;
    }
    // Emptied before writing, or a shorter serial number would keep the tail of a longer one. A
    // search reading in between finds an empty file and so no serial number.
    if (::ftruncate(fd_.get(), 0) != 0 ||
        ::pwrite(fd_.get(), serial.data(), serial.size(), 0) != static_cast<ssize_t>(serial.size())) {
        return MIO_ERR_IO;
    }
    return MIO_OK;
}

bool lan_lock_holder(const LanResource &resource, LockHolder &who) {
    struct stat st {};
    const auto path = lan_lock_path(lan_lock_folder(), resource);
    // Looks without opening, creating or locking anything, so asking cannot get in the way of a
    // program about to take the lock.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && find_lock_holder(st.st_dev, st.st_ino, who);
}

}  // namespace meterio
