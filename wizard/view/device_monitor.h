// Instrument arrival and removal delivered on the UI thread: the Qt-free
// monitor (wizard/device_monitor.h) watched by a socket notifier of the
// thread that creates this object.
#ifndef WIZARD_VIEW_DEVICE_MONITOR_H
#define WIZARD_VIEW_DEVICE_MONITOR_H

#include <functional>
#include <memory>

#include "wizard/device_monitor.h"

class QSocketNotifier;
class QObject;

namespace wizard::view {

using DeviceChange = wizard::DeviceChange;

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

    bool WatchesUsb() const { return m_core.WatchesUsb(); }
    bool WatchesSimulatorFolder() const { return m_core.WatchesSimulatorFolder(); }

private:
    wizard::DeviceMonitor m_core;
    Handler m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace wizard::view

#endif
