/*
 * Reports instruments coming and going from two sources: udev events for USB devices, and inotify
 * events for socket files in the simulator folder. Both descriptors sit in one epoll set, so a
 * caller can poll a single descriptor and then call TakeChange(), which empties both queues and
 * reduces them to one change. Serials of removed instruments collect on the side until
 * TakeRemovedSerials() hands them over. A source that is disabled or fails to start stays null,
 * and the other works without it.
 */
#include "system/instrument_watcher.h"

#include <libudev.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "meterio/sim_folder.h"
#include "meterio/transport_selection.h"

namespace host {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::size_t kRemovedKept = 64;

// Closes its descriptor exactly once, hence no copying. A negative value means none, so the result
// of a failed system call can be stored directly.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

struct UdevDeleter {
    void operator()(udev *handle) const { udev_unref(handle); }
};
struct MonitorDeleter {
    void operator()(udev_monitor *monitor) const { udev_monitor_unref(monitor); }
};
struct DeviceDeleter {
    void operator()(udev_device *device) const { udev_device_unref(device); }
};

// Keeps the later of two changes.
void Note(std::optional<DeviceChange> &seen, std::optional<DeviceChange> change)
{
    if (change) {
        seen = change;
    }
}

}  // namespace

struct InstrumentWatcher::Sources {
    struct Udev {
        // Declared before the monitor so that it is released after it.
        std::unique_ptr<udev, UdevDeleter> context;
        std::unique_ptr<udev_monitor, MonitorDeleter> monitor;
    };
    struct Inotify {
        OwnedFd fd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        int folderWatch = -1;  // the simulator folder itself
        int parentWatch = -1;  // its parent, while the folder does not exist
        std::string folder;
        std::string parent;
        std::string folderName;
    };

    OwnedFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    std::unique_ptr<Udev> udev;
    std::unique_ptr<Inotify> inotify;
    std::vector<std::string> removed;

    // Keeps the latest 64 serials: the 65th pushes out the first. This bounds the list when nobody
    // collects it.
    void NoteRemoved(std::string_view serial)
    {
        if (serial.empty()) {
            return;
        }
        if (removed.size() >= kRemovedKept) {
            removed.erase(removed.begin());
        }
        removed.emplace_back(serial);
    }

    // Level-triggered: the epoll descriptor stays readable until the source has been read empty.
    bool AddToPollSet(int fd) const
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void StartUdev()
    {
        auto watch = std::make_unique<Udev>();
        watch->context.reset(udev_new());
        if (watch->context) {
            // Events from the "udev" source come after the rules have run, so
            // the device node exists with its permissions when we search.
            watch->monitor.reset(udev_monitor_new_from_netlink(watch->context.get(), "udev"));
        }
        // Joining the poll set comes last, so a monitor that failed an earlier step is never in
        // it. The member is set only when every step succeeded.
        if (watch->monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "usb", nullptr) >= 0 &&
            udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "usbmisc", nullptr) >= 0 &&
            udev_monitor_enable_receiving(watch->monitor.get()) >= 0 &&
            AddToPollSet(udev_monitor_get_fd(watch->monitor.get()))) {
            udev = std::move(watch);
        }
    }

    void StartInotify()
    {
        auto watch = std::make_unique<Inotify>();
        if (watch->fd.get() < 0 || !AddToPollSet(watch->fd.get())) {
            return;
        }
        watch->folder = meterio::simulator_folder();
        // A trailing slash would leave the folder name empty, and no event of the parent would
        // match it. "/tmp/sims/" becomes parent "/tmp" and name "sims"; plain "sims" gets parent
        // "."; a lone "/" is kept.
        while (watch->folder.size() > 1 && watch->folder.back() == '/') {
            watch->folder.pop_back();
        }
        const std::size_t slash = watch->folder.rfind('/');
        watch->parent = slash == std::string::npos ? std::string(".")
                        : slash == 0               ? std::string("/")
                                                   : watch->folder.substr(0, slash);
        watch->folderName = slash == std::string::npos ? watch->folder : watch->folder.substr(slash + 1);
        // Must come before the call below, which works on the member.
        inotify = std::move(watch);
        WatchSimulatorFolder();
    }

    // Watches the folder if it exists, otherwise its parent, where the folder's creation will
    // show. Once the folder is watched the parent's watch is dropped, since its other entries are
    // of no interest.
    void WatchSimulatorFolder() const
    {
        Inotify &watch = *inotify;
        watch.folderWatch = ::inotify_add_watch(watch.fd.get(), watch.folder.c_str(),
                                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF |
                                                    IN_MOVE_SELF | IN_ONLYDIR);
        if (watch.folderWatch >= 0) {
            if (watch.parentWatch >= 0) {
                ::inotify_rm_watch(watch.fd.get(), watch.parentWatch);
                watch.parentWatch = -1;
            }
            return;
        }
        // The folder appears with the first simulated instrument: wait for it.
        if (watch.parentWatch < 0) {
            watch.parentWatch =
                ::inotify_add_watch(watch.fd.get(), watch.parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        }
    }

    // Reads until the monitor has nothing more. The last add or remove wins, so an add followed by
    // a remove gives Removal; other actions are ignored.
    std::optional<DeviceChange> TakeUdevChange()
    {
        std::optional<DeviceChange> seen;
        while (true) {
            std::unique_ptr<udev_device, DeviceDeleter> device(udev_monitor_receive_device(udev->monitor.get()));
            if (!device) {
                return seen;
            }
            const char *action = udev_device_get_action(device.get());
            if (action == nullptr) {
                continue;
            }
            if (std::strcmp(action, "add") == 0) {
                seen = DeviceChange::Arrival;
            } else if (std::strcmp(action, "remove") == 0) {
                seen = DeviceChange::Removal;
                // The USB device's own event carries the serial number that
                // the search lists it by.
                if (const char *serial = udev_device_get_property_value(device.get(), "ID_SERIAL_SHORT")) {
                    NoteRemoved(serial);
                }
            }
        }
    }

    std::optional<DeviceChange> TakeInotifyChange()
    {
        Inotify &watch = *inotify;
        alignas(inotify_event) std::array<char, 4096> buffer{};
        std::optional<DeviceChange> seen;
        bool rewatch = false;
        while (true) {
            const ssize_t got = ::read(watch.fd.get(), buffer.data(), buffer.size());
            // A signal only interrupts the read, so it is repeated. Any other error, including the
            // one for an empty queue, ends the loop.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(got)) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                const std::size_t name_at = offset + sizeof(inotify_event);
                // Advanced before the checks below, so that each continue moves on to the next
                // record.
                offset = name_at + event.len;
                if (offset > static_cast<std::size_t>(got)) {
                    break;
                }
                // The length includes zero padding after the name, which must go or the suffix
                // test would fail.
                const std::string_view name =
                    event.len > 0
                        ? std::string_view(buffer.data() + name_at, ::strnlen(buffer.data() + name_at, event.len))
                        : std::string_view{};
                if (event.wd == watch.parentWatch) {
                    if (name == watch.folderName) {
                        rewatch = true;
                    }
                    continue;
                }
                if (event.wd != watch.folderWatch) {
                    continue;
                }
                // A watch follows the directory, not its path, so after a move it would go on
                // reporting from the new place unless removed here. IN_IGNORED means the kernel
                // has already dropped it.
                if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                    // The folder went away, and with it every simulated instrument.
                    if ((event.mask & IN_IGNORED) == 0) {
                        ::inotify_rm_watch(watch.fd.get(), watch.folderWatch);
                    }
                    watch.folderWatch = -1;
                    rewatch = true;
                    seen = DeviceChange::Removal;
                    continue;
                }
                // Only socket files count, and a bare ".sock" has no serial. "SN1.sock" yields
                // "SN1".
                if (name.size() <= kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) {
                    continue;
                }
                seen = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 ? DeviceChange::Arrival : DeviceChange::Removal;
                if (*seen == DeviceChange::Removal) {
                    NoteRemoved(name.substr(0, name.size() - kSocketSuffix.size()));
                }
            }
        }
        // Done after the queue is empty, so older events are still matched against the old watch.
        // A folder deleted and made again in the meantime therefore ends as Arrival, not Removal.
        if (rewatch && watch.folderWatch < 0) {
            WatchSimulatorFolder();
            // Instruments may have been created before the watch was in place.
            if (watch.folderWatch >= 0) {
                seen = DeviceChange::Arrival;
            }
        }
        return seen;
    }
};

// Without an epoll descriptor neither source is started, and Fd() then returns -1.
InstrumentWatcher::InstrumentWatcher() : m_sources(std::make_unique<Sources>())
{
    if (m_sources->epoll.get() < 0) {
        return;
    }
    if (meterio::transport_enabled_by_environment("usbtmc")) {
        m_sources->StartUdev();
    }
    if (meterio::transport_enabled_by_environment("sim")) {
        m_sources->StartInotify();
    }
}

// Defined here because the unique_ptr needs the complete Sources type to delete it.
InstrumentWatcher::~InstrumentWatcher() = default;

// The descriptor stays owned by the watcher, so callers may poll it but must not close it.
int InstrumentWatcher::Fd() const
{
    return m_sources->udev || m_sources->inotify ? m_sources->epoll.get() : -1;
}

bool InstrumentWatcher::WatchesUsb() const
{
    return m_sources->udev != nullptr;
}

bool InstrumentWatcher::WatchesSimulatorFolder() const
{
    // False while only the parent is watched; TakeChange() can turn it either way.
    return m_sources->inotify != nullptr && m_sources->inotify->folderWatch >= 0;
}

// Both sources are always drained, or the epoll descriptor would stay readable. When both have
// news, the simulator folder's change is the one returned.
std::optional<DeviceChange> InstrumentWatcher::TakeChange()
{
    std::optional<DeviceChange> seen;
    if (m_sources->udev) {
        Note(seen, m_sources->TakeUdevChange());
    }
    if (m_sources->inotify) {
        Note(seen, m_sources->TakeInotifyChange());
    }
    return seen;
}

std::vector<std::string> InstrumentWatcher::TakeRemovedSerials()
{
    // Picks up removals still queued. The change itself is discarded, so a caller that needs it
    // must call TakeChange() first.
    TakeChange();
    return std::exchange(m_sources->removed, {});
}

std::optional<DeviceChange> InstrumentWatcher::Wait(std::chrono::milliseconds timeout)
{
    const int fd = Fd();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Rounds towards zero, so a timeout of 0 normally still gets one look at the sources.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return std::nullopt;
        }
        // Without a source this only waits out the time.
        pollfd entry{fd, POLLIN, 0};
        // The cap keeps the value within an int, about 12 days; a longer wait goes round the loop
        // again. So does a wake-up that brings no change, with only the time left.
        const int ready = ::poll(&entry, fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (auto change = TakeChange()) {
            return change;
        }
    }
}

}  // namespace host
