// Keeps the computer from sleeping or shutting down while an instrument is
// written: a logind inhibitor lock ("sleep:shutdown", mode "block") taken
// over the system bus. logind keeps the lock while any copy of the
// descriptor it returns is open, so the lock ends with that descriptor, also
// when the process dies.
//
// One lock serves every flow of the process: the first holder takes it, the
// last one to let go closes it, so that forty workers hold one lock from the
// first write to the end of the last verify. Without a system bus or logind
// (a container, a build machine) the notice is told once per inhibitor and
// the writing goes on unprotected.
//
// The bus is the one sd_bus_open_system() finds, so DBUS_SYSTEM_BUS_ADDRESS
// points it elsewhere.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "meterio/unique_fd.h"

namespace host {

inline constexpr const char *kInhibitWhat = "sleep:shutdown";
inline constexpr const char *kInhibitWho = "Tidewell";
inline constexpr const char *kInhibitWhy = "Updating instrument firmware";
inline constexpr const char *kInhibitMode = "block";

class SleepInhibitor {
public:
    // Told on the thread that asked for the lock, without the inhibitor's
    // own lock held.
    using Notice = std::function<void(const std::string &)>;

    // While a Hold exists the inhibitor keeps its lock (when it got one).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold() { Release(); }

        bool Active() const { return m_owner != nullptr; }
        void Release();

    private:
        friend class SleepInhibitor;
        explicit Hold(SleepInhibitor *owner) : m_owner(owner) {}
        SleepInhibitor *m_owner = nullptr;
    };

    SleepInhibitor();
    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

    // The process's own, which every update flow holds while it writes.
    // Its notice writes "Tidewell: <text>" to the standard error.
    static SleepInhibitor &Shared();

    // Who is told that no lock could be taken; set before flows run.
    void SetNotice(Notice notice);

    // Takes the lock when this is the first holder; blocks while another
    // thread is taking it.
    Hold Acquire();

    // True while a lock is held.
    bool Locked() const;

private:
    void Let();

    mutable std::mutex m_mutex;
    int m_holders = 0;
    meterio::UniqueFd m_lock;
    bool m_told = false;
    Notice m_notice;
};

}  // namespace host
