// One connection per instrument on the LAN, across programs: a lock file per
// host in a private folder of this user, flock()ed while a connection (or a
// search asking the host who it is) talks to it. The holder writes the
// serial number it verified into the file, so that a search can list a held
// instrument without sending it anything.
#pragma once

#include "link/meterio.h"
#include "meterio/instrument_lock.h"
#include "meterio/lan_resource.h"
#include "meterio/unique_fd.h"

#include <string>
#include <string_view>

namespace meterio {

// METERIO_LAN_LOCK_DIR, else $XDG_RUNTIME_DIR/meterio-lan, else
// /tmp/meterio-lan-<uid>.
std::string lan_lock_folder();

// The lock file of the host of `resource`. One file per host, whatever the
// protocol: an instrument reached both over VXI-11 and the raw socket must
// not have a search talk to it while a connection uses the other way.
std::string lan_lock_path(const std::string &folder, const LanResource &resource);

class LanLock {
public:
    // Takes the host's lock without waiting: MIO_OK, MIO_ERR_IN_USE (then
    // held_serial says whom the holder verified), MIO_ERR_ACCESS when the
    // folder is not private, MIO_ERR_OPEN otherwise. Creates the folder.
    MioError take(const LanResource &resource);
    // Records the serial number verified on the host, for searches.
    MioError record_serial(std::string_view serial);
    // After take() failed with MIO_ERR_IN_USE: the serial number the holder
    // recorded; empty when none (yet) or not a valid one.
    const std::string &held_serial() const { return held_serial_; }
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
    std::string held_serial_;
};

// The process holding the host's lock now; false when nobody does.
bool lan_lock_holder(const LanResource &resource, LockHolder &who);

}  // namespace meterio
