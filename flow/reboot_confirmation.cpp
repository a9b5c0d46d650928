#include "flow/reboot_confirmation.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "flow/instrument_search.h"

namespace flow {

namespace {

using Clock = std::chrono::steady_clock;

// How often a stop is looked for while no device event comes.
constexpr auto kStopCheck = std::chrono::milliseconds(250);
// A device node may only become usable some time after its event: the
// search is run again this often while the instrument is awaited.
constexpr auto kRecheck = std::chrono::seconds(1);

// Whether the search lists an instrument with this serial number.
bool Listed(const std::string &serial)
{
    const SearchResult found = SearchInstruments();
    return std::any_of(found.instruments.begin(), found.instruments.end(),
                       [&serial](const FoundAddress &instrument) { return instrument.serial == serial; });
}

}  // namespace

RebootWatch::RebootWatch(std::string serial) : m_serial(std::move(serial)) {}

RebootConfirmation RebootWatch::Wait(std::chrono::milliseconds within, const std::function<bool()> &stopped)
{
    const auto deadline = Clock::now() + within;
    bool left = false;
    bool search = true;
    auto lastSearch = Clock::now();
    while (true) {
        for (const std::string &removed : m_monitor.TakeRemovedSerials()) {
            left = left || removed == m_serial;
        }
        if (search) {
            search = false;
            lastSearch = Clock::now();
            if (!Listed(m_serial)) {
                left = true;
            } else if (left) {
                // Back under its name; it is confirmed only when it also
                // says that serial number of itself.
                const IdentifyOutcome identity = QueryIdentity(m_serial);
                if (identity.ok && identity.fields[2] == m_serial) {
                    return {RebootState::Confirmed, identity.fields[3]};
                }
            }
        }
        if (stopped && stopped()) {
            return {RebootState::Stopped, {}};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return {RebootState::NotBack, {}};
        }
        const auto slice = std::min<Clock::duration>({deadline - now, kStopCheck, lastSearch + kRecheck - now});
        const int fd = m_monitor.Fd();
        pollfd entry{fd, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(slice, {}));
        const int ready = ::poll(&entry, fd >= 0 ? 1 : 0, static_cast<int>(ms.count()));
        search = (ready > 0 && (entry.revents & POLLIN) != 0) || Clock::now() >= lastSearch + kRecheck;
    }
}

}  // namespace flow
