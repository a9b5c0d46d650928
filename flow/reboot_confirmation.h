// The confirmation after a reboot: the instrument with the same serial
// number must leave and come back, and say what it runs now ("*IDN?").
// Another serial number coming back confirms nothing.
//
// Start the watch before the reboot command goes out, so that an instrument
// that is quick to leave is not missed:
//
//   flow::RebootWatch watch(serial);
//   MioSend(connection, ":REBOOT:REBOOT:REBOOT");
//   flow::RebootConfirmation c = watch.Wait(std::chrono::seconds(120), [&] { return stop; });
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "flow/identification.h"
#include "flow/update_observer.h"
#include "system/instrument_watcher.h"

namespace flow {

// The wait for the instrument after the reboot, when the settings or the
// command line give none.
inline constexpr std::chrono::seconds kDefaultConfirmWithin{120};

enum class RebootState {
    Confirmed,  // left, came back, and "*IDN?" gave its serial number
    NotBack,    // the time is up
    Stopped,    // the caller asked to stop waiting
};

struct RebootConfirmation {
    RebootState state = RebootState::NotBack;
    std::string version;  // Confirmed: the version field of "*IDN?"
};

class RebootWatch {
public:
    explicit RebootWatch(std::string serial);

    // Blocks until the instrument came back, the time is up, or stopped()
    // says so (asked about every quarter of a second).
    RebootConfirmation Wait(std::chrono::milliseconds within, const std::function<bool()> &stopped);

private:
    std::string m_serial;
    host::InstrumentWatcher m_monitor;
};

}  // namespace flow
