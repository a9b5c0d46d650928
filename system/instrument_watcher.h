// Instrument arrival and removal without a window: a udev monitor on the usb
// and usbmisc subsystems for real instruments, and inotify on the simulator
// folder, where a simulated instrument appears and disappears as its
// "<serial>.sock" file. Both sources sit behind one descriptor that a caller
// polls (or hands to its event loop) and then drains with TakeChange.
//
// Used by one thread at a time; a front end that wants the news on its UI
// thread watches Fd() there (wizard/instrument_change_notifier.h does so
// for Qt).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class DeviceChange { Arrival, Removal };

class InstrumentWatcher {
public:
    // Starts watching the sources of the transports that take part in the
    // link's search (meterio/transport_selection.h), the simulator folder by
    // the link's own rule (meterio/sim_folder.h). A source that cannot be set up is left out silently: the
    // caller's list is then only as fresh as its last search.
    InstrumentWatcher();
    ~InstrumentWatcher();

    InstrumentWatcher(const InstrumentWatcher &) = delete;
    InstrumentWatcher &operator=(const InstrumentWatcher &) = delete;

    // Readable when a change may be pending; -1 when nothing is watched.
    int Fd() const;

    // Reads everything pending without blocking. The last arrival or removal
    // seen, or nullopt when nothing that concerns instruments happened.
    std::optional<DeviceChange> TakeChange();

    // Blocks until a change is seen or the time is up (nullopt then).
    std::optional<DeviceChange> Wait(std::chrono::milliseconds timeout);

    // The serial numbers of the instruments seen leaving since the last call
    // (reads what is pending first), oldest first: a removal and an arrival
    // read together still tell that the instrument was gone in between. The
    // most recent 64 are kept; a removal whose serial number is not known
    // is not listed.
    std::vector<std::string> TakeRemovedSerials();

    bool WatchesUsb() const;
    bool WatchesSimulatorFolder() const;

private:
    struct Sources;
    std::unique_ptr<Sources> m_sources;
};

}  // namespace host
