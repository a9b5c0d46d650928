/*
 * Reaches configured LAN hosts by serial number or by resource name, with one lock per host
 * deciding who may talk to it. list(), open() and open_resource() go through identify(), which
 * takes the lock, connects, asks *IDN? and records the serial number in the lock. That record lets
 * other programs name a busy instrument without contacting it. A successful open moves the lock
 * into the returned channel, while list() drops lock and channel once the answer is in. Hosts
 * verified by list() and open() are remembered under a mutex for resource_name().
 */
#include "meterio/transport_lan.h"

#include "meterio/address.h"
#include "meterio/lan_hosts.h"
#include "meterio/lan_lock.h"
#include "meterio/transport_socket.h"
#include "meterio/transport_vxi11.h"

#include <algorithm>
#include <array>
#include <thread>

namespace meterio {

namespace {

// Longest *IDN? reply taken.
constexpr std::size_t kIdentityMax = 512;

// A channel together with the lock of its host, let go after the channel.
class LockedChannel final : public Channel {
public:
    LockedChannel(LanLock lock, std::unique_ptr<Channel> inner)
        : lock_(std::move(lock)),
          inner_(std::move(inner)) {}
    MioError write(std::span<const std::byte> piece, bool end) override { return inner_->write(piece, end); }
    MioError read(std::span<std::byte> into, std::size_t expect, InTransfer &got) override {
        return inner_->read(into, expect, got);
    }
    MioError clear() override { return inner_->clear(); }
    MioError set_timeout(std::chrono::milliseconds timeout) override { return inner_->set_timeout(timeout); }

private:
    // Members are destroyed in reverse order of declaration, so the lock must stay declared before
    // inner_: the connection is then closed before another program can take the host. Local
    // variables in the callers of identify() follow the same order.
    LanLock lock_;
    std::unique_ptr<Channel> inner_;
};

// Takes the host's lock, connects and asks the serial number. MIO_ERR_IN_USE
// with the holder's recorded serial number when the lock is held: nothing
// is sent to the host then.
MioError identify(const LanResource &resource, const LanConnector &connect, std::chrono::milliseconds timeout,
                  LanLock &lock, std::unique_ptr<Channel> &channel, std::string &serial) {
    serial.clear();
    // The lock comes before the connection, so a host in use elsewhere is not disturbed by a
    // second connection.
    if (const auto r = lock.take(resource); r != MIO_OK) {
        if (r == MIO_ERR_IN_USE) {
            serial = lock.held_serial();
        }
        return r;
    }
    if (const auto r = connect(resource, timeout, channel); r != MIO_OK) {
        return r;
    }
    if (const auto r = ask_serial(*channel, serial); r != MIO_OK) {
        return r;
    }
    if (serial.empty()) {
        return MIO_ERR_OPEN;  // it cannot be named by a serial number
    }
    // `serial` stays filled even if recording fails; open() then recognises the wanted host and
    // returns this error instead of searching on.
    return lock.record_serial(serial);
}

}  // namespace

MioError connect_lan_resource(const LanResource &resource, std::chrono::milliseconds timeout,
                              std::unique_ptr<Channel> &channel) {
    switch (resource.kind) {
    case LanResource::Kind::socket:
        return open_socket_channel(resource.host, resource.port, timeout, channel);
    case LanResource::Kind::vxi11:
        return open_vxi11_channel(resource.host, resource.port, resource.device, timeout, channel);
    }
    return MIO_ERR_OPEN;
}

// Drops two comma-ended fields, then cuts at the next comma if there is one. "MAKER,M1, SN7
// ,1.0\n" becomes " SN7 ,1.0\n", then " SN7 ", and "SN7" is what gets validated. With only three
// fields the trailing line feed is trimmed as a blank.
std::string serial_from_identity(std::string_view reply) {
    for (int field = 0; field < 2; ++field) {
        const auto comma = reply.find(',');
        if (comma == std::string_view::npos) {
            return {};
        }
        reply.remove_prefix(comma + 1);
    }
    reply = reply.substr(0, reply.find(','));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!reply.empty() && blank(reply.front())) {
        reply.remove_prefix(1);
    }
    while (!reply.empty() && blank(reply.back())) {
        reply.remove_suffix(1);
    }
    return is_valid_serial(reply) ? std::string(reply) : std::string();
}

// MIO_OK with an empty `serial` means the instrument replied but gave no usable serial number;
// identify() turns that into MIO_ERR_OPEN.
MioError ask_serial(Channel &channel, std::string &serial) {
    serial.clear();
    static constexpr std::string_view kQuery = "*IDN?";
    if (const auto r = channel.write(std::as_bytes(std::span(kQuery.data(), kQuery.size())), true); r != MIO_OK) {
        return r;
    }
    std::array<std::byte, kIdentityMax> reply{};
    std::size_t size = 0;
    for (;;) {
        // A reply of exactly 512 bytes is accepted if its last read reports the end; only one that
        // goes on past the full buffer is refused.
        if (size == reply.size()) {
            return MIO_ERR_PROTOCOL;
        }
        InTransfer got;
        if (const auto r = channel.read(std::span(reply).subspan(size), reply.size() - size, got); r != MIO_OK) {
            return r;
        }
        // A read that delivers nothing and no end could repeat forever, and a size beyond the
        // space offered would push the next subspan() out of range.
        if (got.size > reply.size() - size || (got.size == 0 && !got.end)) {
            return MIO_ERR_PROTOCOL;
        }
        size += got.size;
        if (got.end) {
            break;
        }
    }
    serial = serial_from_identity({reinterpret_cast<const char *>(reply.data()), size});
    return MIO_OK;
}

LanTransport::LanTransport(LanResource::Kind kind, LanConnector connect)
    : kind_(kind),
      connect_(std::move(connect)) {}

std::string_view LanTransport::name() const { return lan_transport_name(kind_); }

std::vector<LanResource> LanTransport::resources() const {
    auto all = configured_lan_resources();
    std::erase_if(all, [&](const LanResource &r) { return r.kind != kind_; });
    return all;
}

MioError LanTransport::list(std::vector<std::string> &serials) {
    const auto hosts = resources();
    struct Answer {
        MioError result = MIO_OK;
        std::string serial;
    };
    // Sized before the threads start and not resized afterwards: each thread writes only its own
    // element, so no mutex is needed.
    std::vector<Answer> answers(hosts.size());
    {
        // Side by side, so that a silent host costs the search one
        // kLanIdentifyTimeout, not one per host.
        std::vector<std::jthread> askers;
        askers.reserve(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            // i is captured by value because the loop moves on while the thread runs. connect_ is
            // shared, so a connector must bear concurrent calls. The jthread destructors join at
            // the end of the enclosing block, which completes the answers before they are read.
            askers.emplace_back([&, i] {
                LanLock lock;
                std::unique_ptr<Channel> channel;
                answers[i].result = identify(hosts[i], connect_, kLanIdentifyTimeout, lock, channel, answers[i].serial);
            });
        }
    }
    MioError result = MIO_OK;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer &answer = answers[i];
        // A busy host counts as present if its lock names a serial number. Hosts that failed
        // otherwise are left out without failing the search, except that MIO_ERR_ACCESS is
        // returned alongside whatever was found.
        if ((answer.result == MIO_OK || answer.result == MIO_ERR_IN_USE) && !answer.serial.empty()) {
            remember(hosts[i], answer.serial);
            if (std::find(serials.begin(), serials.end(), answer.serial) == serials.end()) {
                serials.push_back(answer.serial);
            }
        } else if (answer.result == MIO_ERR_ACCESS) {
            result = MIO_ERR_ACCESS;  // the lock folder is not private
        }
    }
    return result;
}

MioError LanTransport::open(std::string_view serial, std::chrono::milliseconds timeout,
                            std::unique_ptr<Channel> &channel) {
    if (!is_valid_serial(serial)) {
        return MIO_ERR_ADDRESS;
    }
    MioError none_found = MIO_ERR_NOT_FOUND;
    for (const auto &host : resources()) {
        LanLock lock;
        std::unique_ptr<Channel> opened;
        std::string found;
        // Hosts are tried one after another, so each probe is capped. With a timeout of 10 s the
        // probe gets 1.5 s and the opened channel is set to 10 s below; with 500 ms both get 500
        // ms.
        const auto r = identify(host, connect_, std::min(timeout, kLanIdentifyTimeout), lock, opened, found);
        // The serial number is compared before the result, so an unreachable or different host
        // does not stop the search. Only MIO_ERR_ACCESS is kept, to be returned if no later host
        // matches.
        if (found != serial) {
            if (r == MIO_ERR_ACCESS) {
                none_found = r;
            }
            continue;
        }
        if (r != MIO_OK) {
            return r;  // MIO_ERR_IN_USE: held, by the serial number its holder verified
        }
        if (const auto t = opened->set_timeout(timeout); t != MIO_OK) {
            return t;
        }
        remember(host, found);
        channel = std::make_unique<LockedChannel>(std::move(lock), std::move(opened));
        return MIO_OK;
    }
    return none_found;
}

bool LanTransport::holder(std::string_view serial, LockHolder &who) {
    for (const auto &host : resources()) {
        LanLock probe;
        // Only a held lock tells of a holder. If take() succeeds the host is free, and the probe
        // goes out of scope before the next host is tried.
        if (probe.take(host) == MIO_ERR_IN_USE && probe.held_serial() == serial && lan_lock_holder(host, who)) {
            return true;
        }
    }
    return false;
}

MioError LanTransport::open_resource(std::string_view text, std::chrono::milliseconds timeout,
                                     std::unique_ptr<Channel> &channel) {
    LanResource resource;
    if (const auto r = parse_lan_resource(text, resource); r != MIO_OK) {
        return r;
    }
    if (resource.kind != kind_) {
        return MIO_ERR_ADDRESS;
    }
    LanLock lock;
    std::unique_ptr<Channel> opened;
    std::string serial;
    if (const auto r = identify(resource, connect_, timeout, lock, opened, serial); r != MIO_OK) {
        // The full timeout applies here, since only one host is asked. Running out of it means the
        // instrument could not be opened, so the caller gets MIO_ERR_OPEN.
        return r == MIO_ERR_TIMEOUT ? MIO_ERR_OPEN : r;
    }
    channel = std::make_unique<LockedChannel>(std::move(lock), std::move(opened));
    return MIO_OK;
}

void LanTransport::remember(const LanResource &host, const std::string &serial) {
    const std::lock_guard guard(verified_mutex_);
    // A serial number that moved to another host replaces its old entry.
    verified_.insert_or_assign(serial, host);
}

bool LanTransport::resource_name(std::string_view serial, std::string &resource) {
    const auto hosts = resources();
    // Entries outlive configuration changes, so a remembered host counts only while it is still
    // configured. The kind needs no comparison: both sides come from resources(), which filters by
    // it.
    const auto configured = [&](const LanResource &r) {
        return std::any_of(hosts.begin(), hosts.end(), [&](const LanResource &h) {
            return h.board == r.board && h.host == r.host && h.port == r.port && h.device == r.device;
        });
    };
    {
        const std::lock_guard guard(verified_mutex_);
        if (const auto it = verified_.find(serial); it != verified_.end() && configured(it->second)) {
            resource = format_lan_resource(it->second);
            return true;
        }
    }
    // Another program verified it and holds it: its lock file says so.
    for (const auto &host : hosts) {
        LanLock probe;
        if (probe.take(host) == MIO_ERR_IN_USE && probe.held_serial() == serial) {
            resource = format_lan_resource(host);
            return true;
        }
    }
    return false;
}

bool LanTransport::resource_holder(std::string_view text, LockHolder &who) {
    LanResource resource;
    // Parsing must come first, as the later conditions read the resource it fills.
    return parse_lan_resource(text, resource) == MIO_OK && resource.kind == kind_ && lan_lock_holder(resource, who);
}

}  // namespace meterio
