/*
 * Reports the coming and going of instruments to one handler, from two event sources that the
 * constructor sets up independently: udev for USB devices and inotify for the simulator's socket
 * folder. A socket notifier for each source calls its readable method, which drains the pending
 * events and folds them into at most one handler call carrying the latest change. A source that is
 * disabled or fails to start leaves its pointer null. The simulator folder may come and go, so its
 * watch alternates with one on the parent folder.
 */
#include "wizard/view/device_monitor.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace wizard::view {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";

// An unset or empty list enables every transport. Otherwise the name must equal a whole item, with
// no trimming: "usbtmc,sim" yields "usbtmc" and then "sim", while "usbtmc, sim" does not enable
// "sim".
bool TransportEnabled(std::string_view name)
{
    const char *list = std::getenv("METERIO_TRANSPORTS");
    if (list == nullptr || *list == '\0') {
        return true;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == name) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

struct UdevDeleter {
    void operator()(udev *handle) const { udev_unref(handle); }
};
struct MonitorDeleter {
    void operator()(udev_monitor *monitor) const { udev_monitor_unref(monitor); }
};
struct DeviceDeleter {
    void operator()(udev_device *device) const { udev_device_unref(device); }
};

}  // namespace

// Members are destroyed in reverse order, so the notifier goes before the monitor that owns its
// descriptor, and the monitor before its context.
struct DeviceMonitor::Udev {
    std::unique_ptr<udev, UdevDeleter> context;
    std::unique_ptr<udev_monitor, MonitorDeleter> monitor;
    std::unique_ptr<QSocketNotifier> notifier;
};

struct DeviceMonitor::Inotify {
    ~Inotify()
    {
        // Members outlive the destructor's body, so the notifier must be dropped by hand before
        // its descriptor is closed.
        notifier.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
    int folderWatch = -1;  // the simulator folder itself
    int parentWatch = -1;  // its parent, while the folder does not exist
    std::string folder;
    std::string parent;
    std::string folderName;
    std::unique_ptr<QSocketNotifier> notifier;
};

DeviceMonitor::DeviceMonitor(QObject *owner, Handler handler)
    : m_pOwner(owner), m_handler(std::move(handler))
{
    if (TransportEnabled("usbtmc")) {
        auto watch = std::make_unique<Udev>();
        watch->context.reset(udev_new());
        if (watch->context) {
            // Events from the "udev" source come after the rules have run, so
            // the device node exists with its permissions when we search.
            watch->monitor.reset(udev_monitor_new_from_netlink(watch->context.get(), "udev"));
        }
        // The two filters are alternatives: a device of either subsystem passes. They are in place
        // before receiving starts, and if any step fails the local object is released and m_udev
        // stays null.
        if (watch->monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "usb", nullptr) >= 0 &&
            udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "usbmisc", nullptr) >= 0 &&
            udev_monitor_enable_receiving(watch->monitor.get()) >= 0) {
            watch->notifier = std::make_unique<QSocketNotifier>(
                udev_monitor_get_fd(watch->monitor.get()), QSocketNotifier::Read);
            QObject::connect(watch->notifier.get(), &QSocketNotifier::activated, m_pOwner,
                             [this] { OnUdevReadable(); });
            m_udev = std::move(watch);
        }
    }
    if (TransportEnabled("sim")) {
        auto watch = std::make_unique<Inotify>();
        // Non-blocking is essential: the reader loops until nothing is left, and a blocking read
        // would then stall the notifier's thread.
        watch->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch->fd >= 0) {
            watch->folder = SimulatorFolder();
            // With a trailing slash the split below would give an empty folder name and the folder
            // itself as parent. A lone "/" is kept.
            while (watch->folder.size() > 1 && watch->folder.back() == '/') {
                watch->folder.pop_back();
            }
            const std::size_t slash = watch->folder.rfind('/');
            // "/run/user/1000/meterio-sim" splits into "/run/user/1000" and "meterio-sim", "/sims"
            // into "/" and "sims", and a bare "sims" into "." and "sims".
            watch->parent = slash == std::string::npos ? std::string(".")
                            : slash == 0              ? std::string("/")
                                                      : watch->folder.substr(0, slash);
            watch->folderName =
                slash == std::string::npos ? watch->folder : watch->folder.substr(slash + 1);
            watch->notifier = std::make_unique<QSocketNotifier>(watch->fd, QSocketNotifier::Read);
            QObject::connect(watch->notifier.get(), &QSocketNotifier::activated, m_pOwner,
                             [this] { OnInotifyReadable(); });
            // Must precede the next call, which works on m_inotify.
            m_inotify = std::move(watch);
            WatchSimulatorFolder();
        }
    }
}

// Defined here because Udev and Inotify are complete types only in this file.
DeviceMonitor::~DeviceMonitor() = default;

bool DeviceMonitor::WatchesUsb() const
{
    return m_udev != nullptr;
}

// False while just the parent is being watched, that is, while the folder does not exist.
bool DeviceMonitor::WatchesSimulatorFolder() const
{
    return m_inotify != nullptr && m_inotify->folderWatch >= 0;
}

// An empty variable counts as unset. The last fallback carries the user id, so users sharing /tmp
// get separate folders.
std::string DeviceMonitor::SimulatorFolder()
{
    if (const char *dir = std::getenv("METERIO_SIM_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/meterio-sim";
    }
    return "/tmp/meterio-sim-" + std::to_string(::getuid());
}

// Tries the folder first and falls back to its parent. It can be called repeatedly: an existing
// parent watch is kept until the folder can be watched, then dropped, since the folder's own
// events tell when it goes away.
void DeviceMonitor::WatchSimulatorFolder()
{
    Inotify &watch = *m_inotify;
    watch.folderWatch = ::inotify_add_watch(
        watch.fd, watch.folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch.folderWatch >= 0) {
        if (watch.parentWatch >= 0) {
            ::inotify_rm_watch(watch.fd, watch.parentWatch);
            watch.parentWatch = -1;
        }
        return;
    }
    // The folder appears with the first simulated instrument: wait for it.
    if (watch.parentWatch < 0) {
        watch.parentWatch =
            ::inotify_add_watch(watch.fd, watch.parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
}

// Drains the queue before calling the handler once, so an "add" followed by a "remove" is reported
// as a single Removal. Other actions alone cause no call.
void DeviceMonitor::OnUdevReadable()
{
    bool changed = false;
    DeviceChange change = DeviceChange::Arrival;
    while (true) {
        std::unique_ptr<udev_device, DeviceDeleter> device(
            udev_monitor_receive_device(m_udev->monitor.get()));
        if (!device) {
            break;
        }
        const char *action = udev_device_get_action(device.get());
        if (action == nullptr) {
            continue;
        }
        if (std::strcmp(action, "add") == 0) {
            changed = true;
            change = DeviceChange::Arrival;
        } else if (std::strcmp(action, "remove") == 0) {
            changed = true;
            change = DeviceChange::Removal;
        }
    }
    if (changed) {
        m_handler(change);
    }
}

void DeviceMonitor::OnInotifyReadable()
{
    Inotify &watch = *m_inotify;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool changed = false;
    bool rewatch = false;
    DeviceChange change = DeviceChange::Arrival;
    while (true) {
        const ssize_t got = ::read(watch.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An empty queue ends the loop here, as the non-blocking read then fails with EAGAIN.
        if (got <= 0) {
            break;
        }
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(got)) {
            inotify_event event{};
            // Records vary in length: a fixed header, then event.len bytes of name padded with
            // nuls. Hence the step by event.len and the bounded search for the name's end.
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            const std::size_t name_at = offset + sizeof(inotify_event);
            offset = name_at + event.len;
            if (offset > static_cast<std::size_t>(got)) {
                break;
            }
            const std::string_view name =
                event.len > 0 ? std::string_view(buffer.data() + name_at, ::strnlen(buffer.data() + name_at, event.len))
                              : std::string_view{};
            if (event.wd == watch.parentWatch) {
                if (name == watch.folderName) {
                    rewatch = true;
                }
                continue;
            }
            // Also drops late events of a folder watch given up earlier in this loop, whose number
            // no longer matches.
            if (event.wd != watch.folderWatch) {
                continue;
            }
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                // The folder went away, and with it every simulated instrument.
                if ((event.mask & IN_IGNORED) == 0) {
                    ::inotify_rm_watch(watch.fd, watch.folderWatch);
                }
                watch.folderWatch = -1;
                rewatch = true;
                changed = true;
                change = DeviceChange::Removal;
                continue;
            }
            // Needs at least one character before the suffix: "a.sock" passes, a file named just
            // ".sock" does not.
            if (name.size() <= kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) {
                continue;
            }
            changed = true;
            change = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 ? DeviceChange::Arrival
                                                                    : DeviceChange::Removal;
        }
    }
    // Deferred until the queue is drained, so several folder events lead to one new attempt.
    if (rewatch && watch.folderWatch < 0) {
        WatchSimulatorFolder();
        // Instruments may have been created before the watch was in place.
        changed = true;
    }
    if (changed) {
        m_handler(change);
    }
}

}  // namespace wizard::view
