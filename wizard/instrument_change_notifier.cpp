/*
 * Calls the handler with at most one change each time the watcher's descriptor becomes readable.
 */
#include "wizard/instrument_change_notifier.h"

#include <QSocketNotifier>

namespace wizard {

InstrumentChangeNotifier::InstrumentChangeNotifier(QObject *owner, Handler handler) : m_handler(std::move(handler))
{
    if (m_core.Fd() < 0) {
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_core.Fd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, owner, [this] {
        if (const auto change = m_core.TakeChange()) {
            m_handler(*change);
        }
    });
}

// Defaulted here because deleting the notifier needs QSocketNotifier complete, and the header only
// declares it.
InstrumentChangeNotifier::~InstrumentChangeNotifier() = default;

}  // namespace wizard
