// Who writes a run, so that a later program can tell whether that writer
// still lives: the process id, when the process began (against a reused id)
// and the boot it belongs to (a reboot ends every writer).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace history {

struct ProcessIdentity {
    std::int64_t pid = 0;
    // Clock ticks since boot when the process began (/proc/PID/stat field 22).
    std::int64_t startTicks = 0;
    std::string bootId;  // /proc/sys/kernel/random/boot_id
};

ProcessIdentity ThisProcess();

// The boot id of the running system; empty when it cannot be read.
std::string CurrentBootId();

// The start ticks of a process; -1 when there is no such process.
std::int64_t StartTicksOf(pid_t pid);

// True while the process the identity names still runs on this boot.
bool IsAlive(const ProcessIdentity &identity);

// The host name and the user's login name, for the record.
std::string HostName();
std::string UserName();

}  // namespace history
