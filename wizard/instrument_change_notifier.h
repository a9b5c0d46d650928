// Instrument arrival and removal delivered on the UI thread: the Qt-free
// watcher (system/instrument_watcher.h) watched by a socket notifier of the
// thread that creates this object.
#ifndef WIZARD_VIEW_INSTRUMENT_CHANGE_NOTIFIER_H
#define WIZARD_VIEW_INSTRUMENT_CHANGE_NOTIFIER_H

#include <functional>
#include <memory>

#include "system/instrument_watcher.h"

class QSocketNotifier;
class QObject;

namespace wizard {

using DeviceChange = host::DeviceChange;

class InstrumentChangeNotifier {
public:
    using Handler = std::function<void(DeviceChange)>;

    // Starts watching; handler runs on the calling (UI) thread's event loop.
    // A source that cannot be set up is left out silently: the list is then
    // only filled at start-up, as with a failed device registration.
    InstrumentChangeNotifier(QObject *owner, Handler handler);
    ~InstrumentChangeNotifier();

    InstrumentChangeNotifier(const InstrumentChangeNotifier &) = delete;
    InstrumentChangeNotifier &operator=(const InstrumentChangeNotifier &) = delete;

    bool WatchesUsb() const { return m_core.WatchesUsb(); }
    bool WatchesSimulatorFolder() const { return m_core.WatchesSimulatorFolder(); }

private:
    host::InstrumentWatcher m_core;
    Handler m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace wizard

#endif
