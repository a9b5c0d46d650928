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

    // Addresses of all instruments of the enabled transports of the wire
    // kind, sorted.
    MioError search(std::vector<std::string> &addresses, std::int32_t wire = MIO_WIRE_USB);

    // address: "<transport>:<serial>" of a transport of the wire kind, or on
    // the LAN a resource name.
    MioError open(std::string_view address, std::int32_t &id, std::int32_t wire = MIO_WIRE_USB);
    // Who has the instrument at address open: MIO_ERR_NOT_FOUND when nobody
    // is seen.
    MioError holder(std::string_view address, LockHolder &who, std::int32_t wire = MIO_WIRE_USB);
    // The USB device behind the instrument at address: MIO_ERR_NOT_FOUND
    // when there is none.
    MioError usb_ids(std::string_view address, MioUsbIds &ids);
    // The resource name behind the instrument at address (a LAN record, or a
    // resource name read back in its canonical form): MIO_ERR_NOT_FOUND when
    // unknown, MIO_ERR_ADDRESS for a malformed resource name.
    MioError resource_name(std::string_view address, std::int32_t wire, std::string &resource);
    MioError close(std::int32_t id);

    // The connection with this id, or null. The table's lock is held only
    // for the look-up, never during I/O.
    std::shared_ptr<Session> find(std::int32_t id) const;

private:
    Transport *transport_named(std::string_view name, std::int32_t wire) const;
    MioError resolve(std::string_view transport, std::string_view serial, std::int32_t wire, Transport *&found);
    // The enabled transport of a LAN resource name.
    MioError resource_transport(std::string_view resource, Transport *&found);
    MioError add_session(std::unique_ptr<Channel> channel, std::int32_t &id);
    // Asks the transport of the instrument at address a question about it
    // (ask(transport, serial) -> found); MIO_ERR_NOT_FOUND when not found.
    template <typename Ask>
    MioError ask_transport(std::string_view address, std::int32_t wire, Ask ask);

    std::vector<std::unique_ptr<Transport>> transports_;
    EnabledFn enabled_;

    mutable std::mutex mutex_;
    std::map<std::int32_t, std::shared_ptr<Session>> sessions_;
    std::int32_t next_id_ = 1;
};

// The library's own registry: simulator, kernel usbtmc driver and the LAN
// (VXI-11, raw socket), narrowed by the environment.
Registry &global_registry();

}  // namespace meterio
