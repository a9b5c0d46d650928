// Instrument arrival and removal, delivered on the UI thread: a udev monitor
// on the usb and usbmisc subsystems for real instruments, and inotify on the
// simulator folder, where a simulated instrument appears and disappears as
// its "<serial>.sock" file.
#ifndef WIZARD_VIEW_DEVICE_MONITOR_H
#define WIZARD_VIEW_DEVICE_MONITOR_H

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
class QObject;

namespace wizard::view {

enum class DeviceChange { Arrival, Removal };

class DeviceMonitor {
public:
    using Handler = std::function<void(DeviceChange)>;

    // Starts watching; handler runs on the calling (UI) thread's event loop.
    // A source that cannot be set up is left out silently: the list is then
    // only filled at start-up, as with a failed device registration.
    DeviceMonitor(QObject *owner, Handler handler);
    ~DeviceMonitor();

    DeviceMonitor(const DeviceMonitor &) = delete;
    DeviceMonitor &operator=(const DeviceMonitor &) = delete;

    bool WatchesUsb() const;
    bool WatchesSimulatorFolder() const;

    // The simulator folder as the link finds it (METERIO_SIM_DIR, else
    // $XDG_RUNTIME_DIR/meterio-sim, else /tmp/meterio-sim-<uid>).
    static std::string SimulatorFolder();

private:
    struct Udev;
    struct Inotify;

    void OnUdevReadable();
    void OnInotifyReadable();
    void WatchSimulatorFolder();

    QObject *m_pOwner;
    Handler m_handler;
    std::unique_ptr<Udev> m_udev;
    std::unique_ptr<Inotify> m_inotify;
};

}  // namespace wizard::view

#endif
