/*
 * Routes addresses to transports and keeps the open connections under numeric ids. An address is
 * either a transport with a serial number, settled by resolve, or a LAN resource name, settled by
 * resource_transport; open then has the chosen transport make a Channel, and add_session wraps it
 * in a Session and files it. mutex_ guards the session table and next_id_ and is not held while a
 * transport is called. The transports are set by the constructor and not replaced here afterwards,
 * so they are read without it.
 */
#include "meterio/registry.h"

#include "meterio/address.h"
#include "meterio/lan_resource.h"
#include "meterio/transport_lan.h"
#include "meterio/transport_sim.h"
#include "meterio/transport_usbtmc.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace meterio {

Registry::Registry(std::vector<std::unique_ptr<Transport>> transports, EnabledFn enabled)
    : transports_(std::move(transports)),
      enabled_(std::move(enabled)) {}

MioError Registry::search(std::vector<std::string> &addresses, std::int32_t wire) {
    addresses.clear();
    MioError result = MIO_OK;
    for (const auto &transport : transports_) {
        if (transport->wire_kind() != wire || !enabled_(transport->name())) {
            continue;
        }
        std::vector<std::string> serials;
        // A transport that cannot be listed does not hide the others.
        if (const auto r = transport->list(serials); r != MIO_OK) {
            // The last error wins, and what could be listed is still returned, so a caller may get
            // addresses together with an error.
            result = r;
        }
        for (const auto &serial : serials) {
            addresses.push_back(make_address(transport->name(), serial));
        }
    }
    std::sort(addresses.begin(), addresses.end());
    return result;
}

Transport *Registry::transport_named(std::string_view name, std::int32_t wire) const {
    for (const auto &transport : transports_) {
        if (transport->name() == name && transport->wire_kind() == wire) {
            return transport.get();
        }
    }
    return nullptr;
}

// A named transport is returned without asking whether it knows the serial number; that shows when
// it is used. Only kAnyTransport on the USB wire lists the candidates in their order, and the
// first that has the serial number wins.
MioError Registry::resolve(std::string_view transport, std::string_view serial, std::int32_t wire, Transport *&found) {
    found = nullptr;
    if (transport != kAnyTransport || wire != MIO_WIRE_USB) {
        Transport *named = transport_named(transport, wire);
        if (named == nullptr || !enabled_(named->name())) {
            return MIO_ERR_NOT_FOUND;
        }
        found = named;
        return MIO_OK;
    }
    // When no transport knows the serial number but one was refused, the
    // refusal is the better answer.
    MioError none_found = MIO_ERR_NOT_FOUND;
    for (const auto &candidate : transports_) {
        if (candidate->wire_kind() != wire || !enabled_(candidate->name())) {
            continue;
        }
        // A listing with an error still names the instruments it found
        // (a serial number on two devices is listed, and refused by open).
        std::vector<std::string> serials;
        // Other listing errors are not passed on: the answer then stays MIO_ERR_NOT_FOUND.
        if (candidate->list(serials) == MIO_ERR_ACCESS) {
            none_found = MIO_ERR_ACCESS;
        }
        if (std::find(serials.begin(), serials.end(), serial) != serials.end()) {
            found = candidate.get();
            return MIO_OK;
        }
    }
    return none_found;
}

MioError Registry::resource_transport(std::string_view resource, Transport *&found) {
    found = nullptr;
    LanResource parsed;
    if (const auto r = parse_lan_resource(resource, parsed); r != MIO_OK) {
        return r;
    }
    found = transport_named(lan_transport_name(parsed.kind), MIO_WIRE_LAN);
    if (found == nullptr || !enabled_(found->name())) {
        // Cleared again so that a disabled transport is not handed out along with the error.
        found = nullptr;
        return MIO_ERR_NOT_FOUND;
    }
    return MIO_OK;
}

MioError Registry::open(std::string_view address_text, std::int32_t &id, std::int32_t wire) {
    id = -1;
    const bool by_resource = wire == MIO_WIRE_LAN && looks_like_lan_resource(address_text);
    Address address;
    if (!by_resource) {
        if (const auto r = parse_address(address_text, address); r != MIO_OK) {
            return r;
        }
    }
    {
        // An early look that spares contacting an instrument when the table is full. The lock is
        // released before the opening, which may be slow, so add_session has to count again.
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= MIO_MAX_CONNECTIONS) {
            return MIO_ERR_TOO_MANY;
        }
    }
    Transport *transport = nullptr;
    const auto found = by_resource ? resource_transport(address_text, transport)
                                   : resolve(address.transport, address.serial, wire, transport);
    if (found != MIO_OK) {
        return found;
    }
    std::unique_ptr<Channel> channel;
    const auto timeout = std::chrono::milliseconds(MIO_DEFAULT_TIMEOUT * MIO_TIMEOUT_UNIT_MS);
    const auto opened = by_resource ? transport->open_resource(address_text, timeout, channel)
                                    : transport->open(address.serial, timeout, channel);
    if (opened != MIO_OK) {
        return opened;
    }
    return add_session(std::move(channel), id);
}

MioError Registry::add_session(std::unique_ptr<Channel> channel, std::int32_t &id) {
    // Declared before the lock, so on the early return the mutex is released first and the session
    // let go after it.
    auto session = std::make_shared<Session>(std::move(channel));

    std::lock_guard lock(mutex_);
    if (sessions_.size() >= MIO_MAX_CONNECTIONS) {
        return MIO_ERR_TOO_MANY;  // others opened meanwhile; the session closes here
    }
    // Ids count up and wrap, skipping those in use, so that an id closed a
    // moment ago does not name a new connection.
    while (sessions_.contains(next_id_)) {
        // With 1 and 2 open and next_id_ at 1, the loop stops at 3, which is handed out, and
        // next_id_ becomes 4. After INT32_MAX comes 1, so ids stay positive and cannot collide
        // with the -1 that open sets at its start.
        next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    }
    id = next_id_;
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    sessions_.emplace(id, std::move(session));
    return MIO_OK;
}

// The common path for questions that need no open connection: parse, resolve, then let `ask` put
// the question to the transport. `ask` returns a bool, and false becomes MIO_ERR_NOT_FOUND.
template <typename Ask>
MioError Registry::ask_transport(std::string_view address_text, std::int32_t wire, Ask ask) {
    Address address;
    if (const auto r = parse_address(address_text, address); r != MIO_OK) {
        return r;
    }
    Transport *transport = nullptr;
    if (const auto r = resolve(address.transport, address.serial, wire, transport); r != MIO_OK) {
        return r;
    }
    return ask(*transport, address.serial) ? MIO_OK : MIO_ERR_NOT_FOUND;
}

MioError Registry::holder(std::string_view address_text, LockHolder &who, std::int32_t wire) {
    if (wire == MIO_WIRE_LAN && looks_like_lan_resource(address_text)) {
        Transport *transport = nullptr;
        if (const auto r = resource_transport(address_text, transport); r != MIO_OK) {
            return r;
        }
        return transport->resource_holder(address_text, who) ? MIO_OK : MIO_ERR_NOT_FOUND;
    }
    return ask_transport(address_text, wire,
                         [&](Transport &transport, std::string_view serial) { return transport.holder(serial, who); });
}

MioError Registry::usb_ids(std::string_view address_text, MioUsbIds &ids) {
    return ask_transport(address_text, MIO_WIRE_USB,
                         [&](Transport &transport, std::string_view serial) { return transport.usb_ids(serial, ids); });
}

MioError Registry::resource_name(std::string_view address_text, std::int32_t wire, std::string &resource) {
    if (wire == MIO_WIRE_LAN && looks_like_lan_resource(address_text)) {
        LanResource parsed;
        if (const auto r = parse_lan_resource(address_text, parsed); r != MIO_OK) {
            return r;
        }
        // Pure text work: it succeeds whether or not a LAN transport is enabled or the host
        // exists.
        resource = format_lan_resource(parsed);
        return MIO_OK;
    }
    return ask_transport(address_text, wire, [&](Transport &transport, std::string_view serial) {
        return transport.resource_name(serial, resource);
    });
}

MioError Registry::close(std::int32_t id) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            return MIO_ERR_UNKNOWN_ID;
        }
        // Moved out first, so that erase drops an empty pointer and cannot run the session's
        // destructor under mutex_.
        session = std::move(it->second);
        sessions_.erase(it);
    }
    // The channel closes when the last user lets go, outside the lock.
    return MIO_OK;
}

std::shared_ptr<Session> Registry::find(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    // The caller gets its own share of the session, which keeps it alive even if close removes the
    // id a moment later.
    return it == sessions_.end() ? nullptr : it->second;
}

Registry &global_registry() {
    // A local static is built once, on the first call, even when threads race for it. Registry
    // holds a mutex and cannot be moved, so the lambda has to return the temporary itself, which
    // is built in place; returning a named local would not compile.
    static Registry registry = [] {
        std::vector<std::unique_ptr<Transport>> transports;
        // The order matters: if two transports list the same serial number, resolve picks the
        // earlier one.
        transports.push_back(std::make_unique<SimTransport>());
        transports.push_back(std::make_unique<UsbtmcTransport>(kernel_usbtmc_system()));
        transports.push_back(std::make_unique<LanTransport>(LanResource::Kind::vxi11));
        transports.push_back(std::make_unique<LanTransport>(LanResource::Kind::socket));
        return Registry(std::move(transports), transport_enabled_by_environment);
    }();
    return registry;
}

}  // namespace meterio
