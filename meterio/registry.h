// The transports and the table of open connections.
#pragma once

#include "meterio/session.h"
#include "meterio/transport.h"
#include "meterio/transport_selection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace meterio {

class Registry {
public:
    using EnabledFn = std::function<bool(std::string_view transport)>;

    // transports in the order "usb:" addresses try them.
    Registry(std::vector<std::unique_ptr<Transport>> transports, EnabledFn enabled);

    // Addresses of all instruments of the enabled transports, sorted.
    MioError search(std::vector<std::string> &addresses);

    MioError open(std::string_view address, std::int32_t &id);
    // Who has the instrument at address open: MIO_ERR_NOT_FOUND when nobody
    // is seen.
    MioError holder(std::string_view address, LockHolder &who);
    // The USB device behind the instrument at address: MIO_ERR_NOT_FOUND
    // when there is none.
    MioError usb_ids(std::string_view address, MioUsbIds &ids);
    MioError close(std::int32_t id);

    // The connection with this id, or null. The table's lock is held only
    // for the look-up, never during I/O.
    std::shared_ptr<Session> find(std::int32_t id) const;

private:
    Transport *transport_named(std::string_view name) const;
    MioError resolve(std::string_view transport, std::string_view serial, Transport *&found);
    // Asks the transport of the instrument at address a question about it
    // (ask(transport, serial) -> found); MIO_ERR_NOT_FOUND when not found.
    template <typename Ask>
    MioError ask_transport(std::string_view address, Ask ask);

    std::vector<std::unique_ptr<Transport>> transports_;
    EnabledFn enabled_;

    mutable std::mutex mutex_;
    std::map<std::int32_t, std::shared_ptr<Session>> sessions_;
    std::int32_t next_id_ = 1;
};

// The library's own registry: simulator and kernel usbtmc driver, narrowed by
// the environment.
Registry &global_registry();

}  // namespace meterio
