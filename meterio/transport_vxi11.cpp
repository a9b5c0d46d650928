/*
 * Carries messages to an instrument over VXI-11 as remote procedure calls. open_vxi11_channel
 * resolves the host and tries its addresses one after another; each try connects, creates a link
 * and takes the device lock before write, read and clear can use them. Those three, like the link
 * set-up, go through core_call, which turns connection and RPC failures into MioError values,
 * while error numbers inside an answer go through device_error. An answer larger than the caller's
 * buffer stays in reply_ for later reads. Once gone_ is set the channel never recovers, and the
 * destructor sends nothing more.
 */
#include "meterio/transport_vxi11.h"

#include "meterio/vxi11_results.h"
#include "oncrpc/portmap.h"
#include "oncrpc/vxi11.h"
#include "oncrpc/xdr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace meterio {

namespace {

using oncrpc::AbortProc;
using oncrpc::CoreProc;
using oncrpc::DeviceError;
using oncrpc::kAbortProgram;
using oncrpc::kCoreProgram;
using oncrpc::kIpProtoTcp;
using oncrpc::kPortmapPort;
using oncrpc::kPortmapProgram;
using oncrpc::kPortmapVersion;
using oncrpc::kVxi11Version;
using oncrpc::PortmapProc;

// The most one device_read asks for; a larger read is handed out in parts.
constexpr std::uint32_t kMaxReadRequest = 1u << 20;
// The most one device_write carries, whatever maxRecvSize allows.
constexpr std::size_t kMaxWritePiece = 1u << 20;
// Room in a reply record beside a read's data: RPC header, verifier, results.
constexpr std::size_t kReplyOverhead = 4096;
// For the portmapper and the abort channel, whose answers carry no device data.
constexpr std::size_t kSmallReply = 4096;
constexpr std::size_t kMaxDeviceName = 256;

// How much longer than its own io_timeout the instrument may take to answer
// (the network, the instrument's reaction), and how long the abort channel
// and the aborted call's late answer are waited for.
constexpr std::chrono::milliseconds kAnswerMargin{1000};

const char *error_name(std::int32_t error) {
    switch (static_cast<DeviceError>(error)) {
    case DeviceError::None:
        return "no error";
    case DeviceError::Syntax:
        return "syntax error";
    case DeviceError::NotAccessible:
        return "device not accessible";
    case DeviceError::InvalidLink:
        return "invalid link identifier";
    case DeviceError::Parameter:
        return "parameter error";
    case DeviceError::NoChannel:
        return "channel not established";
    case DeviceError::NotSupported:
        return "operation not supported";
    case DeviceError::OutOfResources:
        return "out of resources";
    case DeviceError::Locked:
        return "locked by another link";
    case DeviceError::NoLock:
        return "no lock held by this link";
    case DeviceError::IoTimeout:
        return "I/O timeout";
    case DeviceError::IoError:
        return "I/O error";
    case DeviceError::InvalidAddress:
        return "invalid address";
    case DeviceError::Abort:
        return "abort";
    case DeviceError::ChannelEstablished:
        return "channel already established";
    }
    // The number comes off the wire and need not match an enumerator; one that matches no case
    // ends up here.
    return "unknown error";
}

// Any family but AF_INET6 is treated as IPv4. That holds because open_vxi11_channel passes on
// AF_INET and AF_INET6 addresses only.
void set_port(sockaddr_storage &address, std::uint16_t port) {
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
    }
}

struct AddrinfoFree {
    void operator()(addrinfo *list) const { ::freeaddrinfo(list); }
};

}  // namespace

// Does no network traffic; open() does. core_ must take the largest read's record, 1048576 + 4096
// = 1052672 bytes, so a larger kMaxReadRequest enlarges it too.
Vxi11Channel::Vxi11Channel(std::chrono::milliseconds timeout, const sockaddr_storage &address, socklen_t address_length)
    : timeout_(timeout),
      address_(address),
      address_length_(address_length),
      core_(kMaxReadRequest + kReplyOverhead),
      abort_(kSmallReply) {}

// linked_ and locked_ record how far open() got, so a half-opened channel gives back just what it
// holds. One deadline covers both calls: destroy_link has only the time that device_unlock left.
Vxi11Channel::~Vxi11Channel() {
    if (!core_.open() || !linked_ || gone_) {
        return;
    }
    // Closing the connection frees the lock and the link where the
    // instrument tidies up after a connection; saying so frees them on all.
    const auto deadline = close_by_.value_or(RpcClock::now() + timeout_);
    std::span<const std::uint8_t> results;
    const auto lid = oncrpc::XdrWriter().i32(lid_).take();
    // Without a lock this goes straight to destroy_link. If device_unlock gets no proper answer,
    // destroy_link is not tried, as the connection is no longer of use. An error number inside the
    // answer is not looked at.
    if (locked_ && core_.call(kCoreProgram, kVxi11Version, static_cast<std::uint32_t>(CoreProc::DeviceUnlock), lid,
                              deadline, results) != MIO_OK) {
        return;
    }
    core_.call(kCoreProgram, kVxi11Version, static_cast<std::uint32_t>(CoreProc::DestroyLink), lid, deadline, results);
}

// The protocol's time-out fields are unsigned 32-bit milliseconds, so 5000000000 ms is sent as
// 4294967295 instead of wrapping to a much shorter time.
std::uint32_t Vxi11Channel::timeout_ms() const {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout_.count(), 1, UINT32_MAX));
}

// Counted from the moment of the call: with a time-out of 2000 ms the answer is waited for until
// 3000 ms from now. write asks again for each piece, so a long message is not held to one
// deadline.
RpcClock::time_point Vxi11Channel::io_deadline() const { return RpcClock::now() + timeout_ + kAnswerMargin; }

// Meant for callers that have found gone_ set or the core connection closed; it only picks which
// of the two to report.
MioError Vxi11Channel::unusable() const { return gone_ ? MIO_ERR_DISCONNECTED : MIO_ERR_IO; }

// Portmapper if needed, core connection, create_link, device_lock, all against the one deadline. A
// failure returns at once with problem_ set and cleans up nothing itself; the destructor does that
// from linked_ and locked_.
MioError Vxi11Channel::open(std::uint16_t port, std::string_view device, RpcClock::time_point deadline) {
    std::span<const std::uint8_t> results;
    if (port == 0) {
        RpcConnection portmapper(kSmallReply);
        sockaddr_storage at = address_;
        set_port(at, kPortmapPort);
        if (const auto r = portmapper.connect(reinterpret_cast<const sockaddr *>(&at), address_length_, deadline);
            r != MIO_OK) {
            problem_ = "portmapper: no connection";
            return r;
        }
        // The last field is the mapping's port, which GETPORT ignores in a request.
        const auto args = oncrpc::XdrWriter().u32(kCoreProgram).u32(kVxi11Version).u32(kIpProtoTcp).u32(0).take();
        const auto r = portmapper.call(kPortmapProgram, kPortmapVersion,
                                       static_cast<std::uint32_t>(PortmapProc::GetPort), args, deadline, results);
        if (r != MIO_OK) {
            problem_ = "portmapper: " + portmapper.rpc_failure();
            // A time-out keeps its own code; every other failure to get an answer means the
            // channel could not be opened.
            return r == MIO_ERR_TIMEOUT ? r : MIO_ERR_OPEN;
        }
        const auto found = vxi11::read_getport_result(results);
        // The result is a 32-bit number; without the upper limit the cast below would turn 65537
        // into port 1.
        if (!found || *found > UINT16_MAX) {
            problem_ = "portmapper: unreadable GETPORT result";
            return MIO_ERR_OPEN;
        }
        // GETPORT answers 0, not an error, when the program is not registered.
        if (*found == 0) {
            problem_ = "portmapper: no VXI-11 core channel registered";
            return MIO_ERR_NOT_FOUND;
        }
        port = static_cast<std::uint16_t>(*found);
    }

    sockaddr_storage at = address_;
    set_port(at, port);
    if (const auto r = core_.connect(reinterpret_cast<const sockaddr *>(&at), address_length_, deadline); r != MIO_OK) {
        problem_ = "core channel: no connection";
        return r;
    }
    // Kept only once the connection stands. abort_stuck_call later takes the host from here and
    // puts in the abort port.
    address_ = at;

    // XDR carries no field names, so the order is the contract: client id, lockDevice, lock
    // time-out, device name.
    const auto create = oncrpc::XdrWriter()
                            .i32(static_cast<std::int32_t>(::getpid()))
                            .boolean(false)  // lockDevice: device_lock says who holds it
                            .u32(0)
                            .string(device)
                            .take();
    if (const auto r =
            core_call(static_cast<std::uint32_t>(CoreProc::CreateLink), create, deadline, results, Stage::Open);
        r != MIO_OK) {
        return r;
    }
    const auto link = vxi11::read_link_result(results);
    if (!link) {
        problem_ = "create_link: unreadable result";
        return MIO_ERR_OPEN;
    }
    if (link->error != 0) {
        return device_error("create_link", link->error, Stage::Open);
    }
    // Noted before the rest of the answer is checked: the link exists on the instrument by now,
    // and the destructor must destroy it even if the checks below refuse it.
    lid_ = link->lid;
    linked_ = true;
    // A maxRecvSize of 0 would make write cut pieces of 0 bytes and loop without ever getting
    // further.
    if (link->max_recv_size == 0 || link->abort_port > UINT16_MAX) {
        problem_ = "create_link: maxRecvSize 0 or abortPort out of range";
        return MIO_ERR_OPEN;
    }
    max_recv_size_ = link->max_recv_size;
    abort_port_ = static_cast<std::uint16_t>(link->abort_port);

    // With no flags and a lock time-out of 0, a lock held by another link is reported instead of
    // waited for, and becomes MIO_ERR_IN_USE.
    const auto lock = oncrpc::XdrWriter().i32(lid_).i32(0).u32(0).take();  // no waitlock
    if (const auto r =
            core_call(static_cast<std::uint32_t>(CoreProc::DeviceLock), lock, deadline, results, Stage::Open);
        r != MIO_OK) {
        return r;
    }
    const auto lock_error = vxi11::read_error_result(results);
    if (!lock_error) {
        problem_ = "device_lock: unreadable result";
        return MIO_ERR_OPEN;
    }
    if (*lock_error != 0) {
        return device_error("device_lock", *lock_error, Stage::Open);
    }
    // Set only after the instrument has confirmed the lock, so the destructor never unlocks what
    // this link does not hold.
    locked_ = true;
    problem_.clear();
    return MIO_OK;
}

// MIO_OK means only that an answer came. The caller still has to decode results and check the
// instrument's error number in it.
MioError Vxi11Channel::core_call(std::uint32_t procedure, std::span<const std::uint8_t> args,
                                 RpcClock::time_point deadline, std::span<const std::uint8_t> &results, Stage stage) {
    if (gone_ || !core_.open()) {
        return unusable();
    }
    const auto r = core_.call(kCoreProgram, kVxi11Version, procedure, args, deadline, results);
    switch (r) {
    case MIO_OK:
        return MIO_OK;
    case MIO_ERR_TIMEOUT:
        problem_ = "no answer within the time-out";
        // Only a call still waiting for its answer needs aborting. While opening there is no
        // abort: the channel is given up anyway.
        if (stage == Stage::Use && core_.outstanding()) {
            abort_stuck_call();
        }
        return MIO_ERR_TIMEOUT;
    case MIO_ERR_DISCONNECTED:
        problem_ = core_.rpc_failure();
        if (stage == Stage::Open) {
            return MIO_ERR_OPEN;
        }
        // From here on write, read, clear and set_timeout all report MIO_ERR_DISCONNECTED without
        // touching the network.
        gone_ = true;
        return MIO_ERR_DISCONNECTED;
    case MIO_ERR_PROTOCOL:
        problem_ = core_.rpc_failure();
        return stage == Stage::Open ? MIO_ERR_OPEN : MIO_ERR_PROTOCOL;
    default:
        problem_ = core_.rpc_failure();
        return r;
    }
}

// The instrument did not answer a call within its own io_timeout and our
// margin: device_abort on the abort channel ends it, and its answer (error
// 23, or what it had done) is taken out of the core channel's stream.
// Whatever does not come now is waited for before the next call.
void Vxi11Channel::abort_stuck_call() {
    // Connecting, device_abort and the wait for the late answer share this one second. With a
    // time-out of 2000 ms, a stuck call can thus take about 2000 + 1000 + 1000 ms to return.
    const auto deadline = RpcClock::now() + kAnswerMargin;
    // Connected at the first need and kept for later aborts.
    if (!abort_.open()) {
        sockaddr_storage at = address_;
        set_port(at, abort_port_);
        if (abort_.connect(reinterpret_cast<const sockaddr *>(&at), address_length_, deadline) != MIO_OK) {
            // Added to the text core_call has just set, giving for example "no answer within the
            // time-out; no abort channel".
            problem_ += "; no abort channel";
            return;
        }
    }
    std::span<const std::uint8_t> results;
    const auto args = oncrpc::XdrWriter().i32(lid_).take();
    if (abort_.call(kAbortProgram, kVxi11Version, static_cast<std::uint32_t>(AbortProc::DeviceAbort), args, deadline,
                    results) != MIO_OK) {
        problem_ += "; device_abort unanswered";
        // Closed so that the next abort starts on a new connection, where a late answer to this
        // one cannot turn up.
        abort_.close();
        return;
    }
    const auto error = vxi11::read_error_result(results);
    if (!error) {
        problem_ += "; device_abort: unreadable result";
    } else if (*error != 0) {
        problem_ +=
            std::string("; device_abort: VXI-11 error ") + std::to_string(*error) + " (" + error_name(*error) + ")";
    } else {
        problem_ += "; aborted";
    }
    // A lost connection found here does not change the result of the current call, which stays
    // MIO_ERR_TIMEOUT; the next call reports the disconnect.
    if (core_.settle(deadline) == MIO_ERR_DISCONNECTED) {
        gone_ = true;
    }
}

// The same number can mean different things by stage. Error 3 is a device name the instrument does
// not have while opening, but a plain I/O error in use.
MioError Vxi11Channel::device_error(const char *procedure, std::int32_t error, Stage stage) {
    problem_ = std::string(procedure) + ": VXI-11 error " + std::to_string(error) + " (" + error_name(error) + ")";
    switch (static_cast<DeviceError>(error)) {
    case DeviceError::Locked:
        return MIO_ERR_IN_USE;
    case DeviceError::IoTimeout:
        return MIO_ERR_TIMEOUT;
    case DeviceError::InvalidLink:
        if (stage == Stage::Open) {
            return MIO_ERR_OPEN;
        }
        // The link is unknown to the instrument, so the destructor must not try to unlock or
        // destroy it either.
        gone_ = true;
        return MIO_ERR_DISCONNECTED;
    case DeviceError::Syntax:
    case DeviceError::NotAccessible:
    case DeviceError::InvalidAddress:
        return stage == Stage::Open ? MIO_ERR_NOT_FOUND : MIO_ERR_IO;
    default:
        return stage == Stage::Open ? MIO_ERR_OPEN : MIO_ERR_IO;
    }
}

// With a maxRecvSize of 1024, a piece of 2500 bytes goes out as 1024, 1024 and 452, and only the
// 452 carry END, if end is set. The loop runs at least once, so an empty piece still sends one
// device_write, which can carry END alone.
MioError Vxi11Channel::write(std::span<const std::byte> piece, bool end) {
    if (gone_ || !core_.open()) {
        return unusable();
    }
    // A new message: whatever was left of a reply is not wanted.
    reply_.clear();
    // read takes reply_begin_ equal to reply_.size() as nothing held, so the two must be reset
    // together.
    reply_begin_ = 0;
    const std::size_t most = std::min<std::size_t>(max_recv_size_, kMaxWritePiece);
    std::size_t done = 0;
    do {
        const std::size_t size = std::min(piece.size() - done, most);
        const bool last = done + size == piece.size();
        const auto data = std::span(reinterpret_cast<const std::uint8_t *>(piece.data()) + done, size);
        const auto args = oncrpc::XdrWriter()
                              .i32(lid_)
                              .u32(timeout_ms())
                              .u32(timeout_ms())
                              .i32(end && last ? oncrpc::vxi11_flags::kEnd : 0)
                              .opaque(data)
                              .take();
        std::span<const std::uint8_t> results;
        if (const auto r =
                core_call(static_cast<std::uint32_t>(CoreProc::DeviceWrite), args, io_deadline(), results, Stage::Use);
            r != MIO_OK) {
            return r;
        }
        const auto written = vxi11::read_write_result(results);
        if (!written) {
            problem_ = "device_write: unreadable result";
            return MIO_ERR_PROTOCOL;
        }
        if (written->error != 0) {
            return device_error("device_write", written->error, Stage::Use);
        }
        const std::uint32_t taken = written->size;
        // More than was sent would push done past the end of piece and wrap the next size; nothing
        // taken would repeat the same call forever. Zero is right only for an empty piece.
        if (taken > size || (taken == 0 && size > 0)) {
            problem_ = "device_write: " + std::to_string(taken) + " of " + std::to_string(size) + " bytes taken";
            return MIO_ERR_PROTOCOL;
        }
        // Goes on from what the instrument took, not from what was sent: if it takes 1000 of 1024
        // bytes, the other 24 open the next call.
        done += taken;
    } while (done < piece.size());
    return MIO_OK;
}

// Asks the instrument only when nothing is held. With expect 3000 and a buffer of 1000, the first
// call fetches up to 3000 bytes and the next two are served from reply_; only the one that hands
// out the last byte can report the end.
MioError Vxi11Channel::read(std::span<std::byte> into, std::size_t expect, InTransfer &got) {
    got = InTransfer{};
    if (gone_ || !core_.open()) {
        return unusable();
    }
    if (reply_begin_ == reply_.size()) {
        reply_.clear();
        reply_begin_ = 0;
        reply_ends_ = false;
        // The limit keeps the answer within the record size core_ was built for: an expect of
        // 3000000 asks for 1048576.
        const auto request =
            static_cast<std::uint32_t>(std::min<std::size_t>(std::max(expect, into.size()), kMaxReadRequest));
        const auto args = oncrpc::XdrWriter()
                              .i32(lid_)
                              .u32(request)
                              .u32(timeout_ms())
                              .u32(timeout_ms())
                              .i32(0)  // no termination character
                              .i32(0)
                              .take();
        std::span<const std::uint8_t> results;
        if (const auto r =
                core_call(static_cast<std::uint32_t>(CoreProc::DeviceRead), args, io_deadline(), results, Stage::Use);
            r != MIO_OK) {
            return r;
        }
        const auto got_back = vxi11::read_read_result(results, request);
        if (!got_back) {
            problem_ = "device_read: unreadable result or more than asked for";
            return MIO_ERR_PROTOCOL;
        }
        // Data that came along with an error is not kept.
        if (got_back->error != 0) {
            return device_error("device_read", got_back->error, Stage::Use);
        }
        // A reply of exactly the size asked for (reason REQCNT alone) goes on.
        reply_ends_ = (got_back->reason & oncrpc::vxi11_reason::kEnd) != 0;
        // An empty answer with END is a valid end of message and is passed on as 0 bytes. Without
        // END it would tell the caller to go on while nothing had moved.
        if (got_back->data.empty() && !reply_ends_) {
            problem_ = "device_read: no data and no end";
            return MIO_ERR_PROTOCOL;
        }
        // Copied because results is only a view, while these bytes must outlast this call.
        reply_.assign(got_back->data.begin(), got_back->data.end());
    }
    const std::size_t n = std::min(into.size(), reply_.size() - reply_begin_);
    // n is 0 for an empty buffer or an empty reply, where the pointers may be null, which memcpy
    // does not allow even for a length of 0.
    if (n > 0) {
        std::memcpy(into.data(), reply_.data() + reply_begin_, n);
    }
    reply_begin_ += n;
    got = InTransfer{n, reply_ends_ && reply_begin_ == reply_.size()};
    return MIO_OK;
}

// Held reply bytes are dropped before the instrument is asked, so they are gone even if
// device_clear fails.
MioError Vxi11Channel::clear() {
    if (gone_ || !core_.open()) {
        return unusable();
    }
    reply_.clear();
    reply_begin_ = 0;
    reply_ends_ = false;
    // Here the flags come before the two time-outs, unlike in device_read and device_write.
    const auto args = oncrpc::XdrWriter().i32(lid_).i32(0).u32(timeout_ms()).u32(timeout_ms()).take();
    std::span<const std::uint8_t> results;
    if (const auto r =
            core_call(static_cast<std::uint32_t>(CoreProc::DeviceClear), args, io_deadline(), results, Stage::Use);
        r != MIO_OK) {
        return r;
    }
    const auto error = vxi11::read_error_result(results);
    if (!error) {
        problem_ = "device_clear: unreadable result";
        return MIO_ERR_PROTOCOL;
    }
    return *error == 0 ? MIO_OK : device_error("device_clear", *error, Stage::Use);
}

// Sends nothing; timeout_ms and io_deadline read timeout_ afresh, so the next call uses the new
// value.
MioError Vxi11Channel::set_timeout(std::chrono::milliseconds timeout) {
    if (gone_) {
        return MIO_ERR_DISCONNECTED;
    }
    timeout_ = std::max(timeout, std::chrono::milliseconds(1));
    return MIO_OK;
}

// channel is emptied first and filled only on success, so after any error it holds nothing.
MioError open_vxi11_channel(std::string_view host, std::uint16_t port, std::string_view device,
                            std::chrono::milliseconds timeout, std::unique_ptr<Channel> &channel) {
    channel.reset();
    // getaddrinfo takes a C string; a NUL inside host would cut the name short and look up another
    // one.
    if (host.empty() || device.empty() || device.size() > kMaxDeviceName || host.find('\0') != std::string_view::npos) {
        return MIO_ERR_ADDRESS;
    }
    timeout = std::max(timeout, std::chrono::milliseconds(1));
    // Set before the name lookup and shared by all addresses, so time spent on the lookup or on
    // one address is lost to the next.
    const auto deadline = RpcClock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    const int resolved = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
    if (resolved != 0) {
        return resolved == EAI_MEMORY ? MIO_ERR_NO_MEMORY : MIO_ERR_NOT_FOUND;
    }
    const std::unique_ptr<addrinfo, AddrinfoFree> list(found);

    // Returned as it is when the list holds no IPv4 or IPv6 address.
    MioError last = MIO_ERR_NOT_FOUND;
    for (const addrinfo *a = list.get(); a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        // The constructor is private and open to this function as a friend, which std::make_unique
        // is not.
        std::unique_ptr<Vxi11Channel> opened(new Vxi11Channel(timeout, address, a->ai_addrlen));
        last = opened->open(port, device, deadline);
        if (last == MIO_OK) {
            channel = std::move(opened);
            return MIO_OK;
        }
        // opened is destroyed when this pass ends. Without this its destructor would grant
        // destroy_link a whole new time-out on top of the time already used.
        opened->close_by_ = deadline;
        // Another address of the same host only when nothing answered here.
        if (last != MIO_ERR_NOT_FOUND || opened->core_.open() || RpcClock::now() >= deadline) {
            break;
        }
    }
    return last;
}

}  // namespace meterio
