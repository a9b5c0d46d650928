// One program per instrument: an exclusive flock() taken before anything
// reaches the instrument, and who holds it when it cannot be taken.
#pragma once

#include "link/meterio.h"
#include "meterio/unique_fd.h"

#include <sys/types.h>

#include <string>

namespace meterio {

// Opens (making it when missing, mode 0600) the lock file at path: a
// regular file, never through a symbolic link. MIO_ERR_ACCESS when this
// user may not, MIO_ERR_OPEN otherwise.
MioError open_lock_file(const std::string &path, UniqueFd &fd);

// Takes an exclusive lock on the open file fd without waiting. MIO_OK,
// MIO_ERR_IN_USE when another open file (in this process or another) holds
// it, MIO_ERR_IO otherwise.
MioError lock_exclusively(int fd);

struct LockHolder {
    long pid = 0;
    std::string name;  // the program's name (/proc/<pid>/comm), may be empty
};

// The process holding a flock() on the file with that device and inode, as
// /proc/locks shows it. false when none is seen.
bool find_lock_holder(dev_t device, ino_t inode, LockHolder &holder, const std::string &locks_file = "/proc/locks");

// "in use by process N (name)", or "in use by process N".
std::string describe_holder(const LockHolder &holder);

}  // namespace meterio
