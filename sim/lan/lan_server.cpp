/*
 * Runs the instrument's network side in a single poll() loop: VXI-11 core and abort channels, a
 * raw SCPI socket and, unless the system's rpcbind is used, a portmapper over TCP and UDP. Bytes
 * received land in a connection's inbox, are cut into RPC records or SCPI messages, and go to the
 * core, the portmapper or a reply session; answers queue per connection until they are due and the
 * socket takes them. listen() must come before run(), since it binds the ports and creates the
 * core that the loop uses. Closing a connection just marks it and requesting a reboot just sets a
 * flag; the loop acts on both at the end of a pass, when nothing refers to the connections any
 * more.
 */
#include "sim/lan/lan_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"
#include "sim/lan/scpi_stream.h"
#include "sim/reply_session.h"

namespace sim::lan {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxRpcRecord = 4u << 20;  // at least; a device_write of maxRecvSize always fits
constexpr std::size_t kMaxUdpDatagram = 65536;

// Reads errno on entry, so call it straight after the failing call, before anything else can
// change errno.
[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The storage has room for either family; `size` holds the length of the one filled in, which
// bind() and connect() need.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

std::optional<SocketAddress> parse_address(std::string_view text, std::uint16_t port) {
    SocketAddress address;
    // At least one character must stand between the brackets; "[]" falls through to the IPv4 parse
    // and fails there.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        std::string inner(text.substr(1, text.size() - 2));
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
        if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.size = sizeof *v6;
        return address;
    }
    std::string plain(text);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    if (::inet_pton(AF_INET, plain.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.size = sizeof *v4;
    return address;
}

// Asks the kernel for the port, because a socket bound to port 0 gets one of the kernel's
// choosing.
std::uint16_t bound_port(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size) != 0) throw_errno("getsockname");
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

}  // namespace

bool valid_lan_address(std::string_view text) { return parse_address(text, 0).has_value(); }

// State of one accepted connection. An Scpi connection has `scpi` and `session`; the other kinds
// have `records` instead, so test the kind or the optional before using either.
struct LanServer::Connection {
    int id = 0;
    Kind kind = Kind::Scpi;
    UniqueFd fd;
    std::vector<std::uint8_t> inbox;  // read and not yet taken
    // Bytes of `inbox` already consumed. While it is short of inbox.size(), run() does not ask for
    // more input, as the next read overwrites the inbox.
    std::size_t inbox_used = 0;
    // Total bytes taken from the socket, compared with the reset_after fault.
    std::uint64_t received = 0;
    std::optional<oncrpc::RecordReader> records;
    std::optional<ScpiStream> scpi;
    std::optional<ReplySession> session;  // raw SCPI only
    // True from the first bytes of a message to its end, so that begin_message() runs once per
    // message even when it arrives in several reads.
    bool message_begun = false;

    // One piece of output. The bytes sit in `owned`, or in a buffer shared with the reply session,
    // of which this piece covers `length` bytes from `offset`. `sent` counts from the start of the
    // piece, so a partial write can resume.
    struct Out {
        std::vector<std::uint8_t> owned;
        ReplySession::Buffer shared;  // a reply's bytes, or none: `owned`
        std::size_t offset = 0;
        std::size_t length = 0;
        std::size_t sent = 0;
        // Not sent before this time. Pieces behind it wait too, as write_to() looks at the front
        // of the queue alone.
        Clock::time_point due{};
        bool close_after = false;
        const std::uint8_t *data() const { return shared ? shared->data() + offset : owned.data(); }
    };
    std::deque<Out> out;
    // Set by close(); the object itself stays until run() removes it, because callers up the stack
    // still hold references.
    bool closed = false;
};

// Checks the configuration and creates the wake-up descriptor, but opens no sockets; listen() does
// that. Throws on a bad address or too small a maxRecvSize.
LanServer::LanServer(Instrument &instrument, LanConfig config, Trace *trace)
    : instrument_(instrument),
      config_(std::move(config)),
      trace_(trace) {
    if (!valid_lan_address(config_.address))
        throw std::runtime_error("'" + config_.address + "' is no IPv4 address nor a bracketed IPv6 address");
    if (config_.max_recv_size < kMinMaxRecvSize)
        throw std::runtime_error("maxRecvSize must be at least " + std::to_string(kMinMaxRecvSize));
    // Created here and not in run(), so that a stop requested before the loop starts is kept in
    // the counter and seen by the first poll().
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw_errno("eventfd");
    // A configured 0 means a derived limit: the larger of the flash size and 64 MiB, plus 1 MiB
    // for what surrounds the data. With 16 MiB of flash that is 65 MiB, or 68157440 bytes.
    max_message_ = config_.max_message ? config_.max_message
                                       : std::max<std::size_t>(instrument_.config().flash_size, 64u << 20) + (1u << 20);
    // Kept apart from config_, because bind_all() replaces each port it opens with the one really
    // bound.
    ports_ = {config_.vxi11_port, config_.abort_port, config_.socket_port, config_.portmap_port};
}

// A failure to unregister is noted and swallowed: an exception leaving a destructor would end the
// program.
LanServer::~LanServer() {
    if (registered_) {
        try {
            register_rpcbind(false);
        } catch (const std::exception &e) {
            note(std::string("cannot unregister: ") + e.what());
        }
    }
}

// Adds to the eventfd counter, which makes poll() in run() return. It touches no other state, so
// the loop needs no lock against it.
void LanServer::request_stop() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void LanServer::note(std::string_view text) {
    if (trace_) trace_->line(std::string(text));
}

// The extra 4096 bytes leave room for the RPC header and arguments around the data. A
// max_recv_size of 8 MiB gives 8392704; a small one gives the 4 MiB floor.
std::size_t LanServer::max_record() const {
    return std::max<std::size_t>(kMaxRpcRecord, std::size_t{config_.max_recv_size} + 4096);
}

// Reads the ports from ports_, so it is right only after bind_all(). With rpcbind in use our own
// portmapper is not opened and so not listed.
std::vector<Mapping> LanServer::mappings() const {
    std::vector<Mapping> table{{kCoreProgram, kVxi11Version, kIpProtoTcp, ports_.vxi11}};
    if (!config_.rpcbind) {
        table.push_back({kPortmapProgram, kPortmapVersion, kIpProtoTcp, ports_.portmap});
        table.push_back({kPortmapProgram, kPortmapVersion, kIpProtoUdp, ports_.portmap});
    }
    return table;
}

// bind_all() goes first: the core's abort port and the portmapper's table are taken from ports_,
// which holds the real numbers only once the sockets are bound.
void LanServer::listen() {
    bind_all();
    Vxi11Config core_config;
    core_config.max_recv_size = config_.max_recv_size;
    core_config.abort_port = ports_.abort;
    core_config.max_message = max_message_;
    core_config.rpc_error = config_.faults.rpc_error;
    core_ = std::make_unique<Vxi11Core>(instrument_, core_config, [this](std::string_view text) { note(text); });
    portmapper_ = std::make_unique<Portmapper>(mappings());
    if (config_.rpcbind) {
        register_rpcbind(true);
        // Set after registration has returned, so the destructor does not try to unregister after
        // a failed one.
        registered_ = true;
    }
    note("listening on " + config_.address + ": vxi11 " + std::to_string(ports_.vxi11) + ", abort " +
         std::to_string(ports_.abort) + ", socket " + std::to_string(ports_.socket) +
         (config_.rpcbind ? ", registered with rpcbind" : ", portmapper " + std::to_string(ports_.portmap)));
}

// Opens every listening socket; used by listen() and again by run() when a reboot ends. Throws if
// one cannot be opened.
void LanServer::bind_all() {
    // `port` is a reference into ports_: asked for port 0, the first call stores the number
    // received, and later calls ask for that number.
    auto open = [&](int type, std::uint16_t &port, const char *what) {
        auto address = parse_address(config_.address, port);
        UniqueFd fd(::socket(address->family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) throw_errno("socket");
        // Lets the port be bound again after a reboot while old connections to it still linger in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), address->get(), address->size) != 0)
            throw_errno(std::string("bind ") + what + " " + config_.address + ":" + std::to_string(port));
        if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) throw_errno(std::string("listen ") + what);
        port = bound_port(fd.get());  // the same one again after a reboot
        return fd;
    };
    listeners_.push_back({Kind::Core, open(SOCK_STREAM, ports_.vxi11, "vxi11"), std::nullopt});
    listeners_.push_back({Kind::Abort, open(SOCK_STREAM, ports_.abort, "abort channel"), std::nullopt});
    listeners_.push_back({Kind::Scpi, open(SOCK_STREAM, ports_.socket, "socket"), std::nullopt});
    if (!config_.rpcbind) {
        listeners_.push_back({Kind::PortmapTcp, open(SOCK_STREAM, ports_.portmap, "portmapper"), std::nullopt});
        // Opened after the TCP one, so if port 0 was configured, UDP asks for the number that TCP
        // was given.
        portmap_udp_ = open(SOCK_DGRAM, ports_.portmap, "portmapper");
    }
}

// Closes the listening sockets but leaves ports_ alone, so that a later bind_all() returns to the
// same ports.
void LanServer::unbind_all() {
    listeners_.clear();
    portmap_udp_.reset();
}

// Each pass works out what to wait for and until when, polls, takes in connections and input, lets
// the core finish waiting calls, writes what is due, and finally removes closed connections and
// starts a reboot if one was asked for. Returns on a stop request or when watch_fd ends; throws if
// poll() fails or the ports cannot be bound again.
void LanServer::run() {
    std::vector<pollfd> fds;
    std::vector<Connection *> polled;
    std::vector<Listener *> polled_listeners;
    bool stopping = false;
    while (!stopping) {
        auto now = Clock::now();
        if (reboot_at_ && now >= *reboot_at_) {
            reboot_at_.reset();
            try {
                bind_all();
            } catch (const std::exception &e) {
                note(std::string("cannot listen after reboot: ") + e.what());
                throw std::runtime_error(std::string("cannot listen after reboot: ") + e.what());
            }
            note("listening again");
        }
        // The earliest moment at which something must happen without socket activity. Whatever is
        // held back by time must call wake_by(), or poll() could sleep past it.
        std::optional<Clock::time_point> wake_at = reboot_at_;
        auto wake_by = [&](std::optional<Clock::time_point> t) {
            if (t && (!wake_at || *t < *wake_at)) wake_at = t;
        };
        wake_by(core_->next_wake());

        fds.clear();
        polled.clear();
        polled_listeners.clear();
        // Slots 0 to 2 are fixed, then come the listeners, then the connections, and the code
        // after poll() counts through them in this order. An unused slot gets descriptor -1, which
        // poll() skips, so the positions hold.
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({config_.watch_fd, static_cast<short>(config_.watch_fd >= 0 ? POLLIN : 0), 0});
        fds.push_back({portmap_udp_ ? portmap_udp_.get() : -1, POLLIN, 0});
        for (auto &listener : listeners_) {
            // While an accept delay runs the listener is left out: the connection in its backlog
            // would keep it readable and poll() would return at once, over and over.
            bool due = !listener.accept_at || now >= *listener.accept_at;
            if (!due) wake_by(listener.accept_at);
            fds.push_back({due ? listener.fd.get() : -1, POLLIN, 0});
            polled_listeners.push_back(&listener);
        }
        for (auto &conn : connections_) {
            short events = 0;
            const bool waiting = conn->kind == Kind::Core && core_->waiting(conn->id);
            if (waiting) {
                // Its next records wait, but a host that goes away ends the call.
                events |= POLLRDHUP;
            } else if (conn->inbox_used == conn->inbox.size()) {
                // Input pacing: by not reading, the kernel's receive buffer fills and TCP itself
                // slows the host down.
                if (conn->session && now < conn->session->input_free_at())
                    wake_by(conn->session->input_free_at());
                else
                    events |= POLLIN;
            }
            if (!conn->out.empty()) {
                if (conn->out.front().due <= now)
                    events |= POLLOUT;
                else
                    wake_by(conn->out.front().due);
            }
            if (conn->session && conn->session->requested()) wake_by(conn->session->ready_at());
            // With nothing to wait for, the descriptor is masked, since poll() reports POLLHUP and
            // POLLERR even when no events are asked for and would spin.
            fds.push_back({events ? conn->fd.get() : -1, events, 0});
            polled.push_back(conn.get());
        }
        int timeout = -1;
        if (wake_at) {
            // Rounded up, so 1.2 ms becomes 2 and poll() does not return just short of the
            // deadline. A deadline already past gives 0; the cap of 60000 costs no more than an
            // extra pass.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            // The rest of the pass still runs, so input already reported and output already due
            // get one more turn.
            stopping = true;
        }
        if (fds[1].revents) {
            // What arrives on watch_fd is thrown away; its end of file, or an error other than a
            // passing one, stops the server.
            std::array<char, 4096> scratch;
            ssize_t n = ::read(config_.watch_fd, scratch.data(), scratch.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) stopping = true;
        }
        if (fds[2].revents & POLLIN) answer_udp();
        std::size_t index = 3;
        for (Listener *listener : polled_listeners) {
            if (fds[index++].revents & POLLIN) accept_all(*listener);
        }
        // Accept delays that ran out during poll() are served now; their listeners were masked and
        // could not report.
        now = Clock::now();
        for (auto &listener : listeners_) {
            if (listener.accept_at && now >= *listener.accept_at) accept_all(listener);
        }
        // Connections accepted in this pass are not in `polled`, so `index` still matches. The
        // pointers stay good because connections are removed only at the end of the pass.
        for (Connection *conn : polled) {
            short revents = fds[index++].revents;
            // A waiting connection is not read, so the end of its stream would otherwise go
            // unnoticed until the call finished.
            if (!conn->closed && (revents & (POLLRDHUP | POLLHUP | POLLERR)) && conn->kind == Kind::Core &&
                core_->waiting(conn->id))
                close(*conn, "closed by the host while its call waited");
            // Hang-up and error go through the read as well: recv() delivers any bytes left, then
            // the end or the error that closes the connection.
            if (!conn->closed && (revents & (POLLIN | POLLHUP | POLLERR))) read_from(*conn);
            if (!conn->closed && (revents & POLLNVAL)) close(*conn, "invalid descriptor");
        }
        now = Clock::now();
        // Collects the answers of calls whose wait is over, by time or because a lock came free.
        for (auto &answer : core_->poll(now)) deliver(answer);
        for (auto &conn : connections_) {
            // Records held back while a call waited go on now.
            if (!conn->closed && conn->inbox_used < conn->inbox.size()) take_input(*conn);
            if (!conn->closed && conn->session) serve_scpi(*conn);
            if (!conn->closed) write_to(*conn);
        }
        connections_.remove_if([](const auto &conn) { return conn->closed; });
        if (reboot_requested_) begin_reboot();
    }
    for (auto &conn : connections_) close(*conn, "instrument stopped");
    connections_.clear();
    unbind_all();
}

// With an accept delay the first call merely sets the time, and the call after that time accepts.
// One delay thus covers everything that queued up meanwhile.
void LanServer::accept_all(Listener &listener) {
    if (config_.faults.accept_delay.count() > 0 && !listener.accept_at) {
        // Slow to accept: the host's connection waits in the backlog.
        listener.accept_at = Clock::now() + config_.faults.accept_delay;
        return;
    }
    listener.accept_at.reset();
    for (;;) {
        // The listener is non-blocking, so the loop ends when the backlog is empty; any other
        // failure ends it too.
        int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto conn = std::make_unique<Connection>();
        conn->id = next_id_++;
        conn->kind = listener.kind;
        conn->fd.reset(fd);
        if (listener.kind == Kind::Scpi) {
            conn->scpi.emplace(max_message_);
            // Captures the id by value and not `conn`, which is moved into connections_ below.
            conn->session.emplace(instrument_, [this, id = conn->id](std::string_view text) {
                note("socket " + std::to_string(id) + " " + std::string(text));
            });
        } else {
            conn->records.emplace(max_record());
        }
        // Indexed by the value of Kind, so the order here must follow that of the enumeration.
        static constexpr const char *kNames[] = {"portmapper", "vxi11", "abort channel", "socket"};
        note(std::to_string(conn->id) + " connected to the " + kNames[static_cast<int>(listener.kind)]);
        connections_.push_back(std::move(conn));
    }
}

// Empties the socket, one reply at most per datagram. With the silent fault datagrams are still
// taken, or poll() would keep reporting them.
void LanServer::answer_udp() {
    std::vector<std::uint8_t> datagram(kMaxUdpDatagram);
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        ssize_t n = ::recvfrom(portmap_udp_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n < 0) return;
        if (config_.faults.silent) continue;
        auto reply = portmapper_->answer(std::span(datagram.data(), static_cast<std::size_t>(n)));
        if (!reply) continue;
        ::sendto(portmap_udp_.get(), reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr *>(&from), from_size);
    }
}

// Replaces the inbox with the result of one recv(), so the old content must be used up. May close
// the connection; the caller has to check `closed` afterwards.
void LanServer::read_from(Connection &conn) {
    conn.inbox.resize(kReadChunk);
    conn.inbox_used = 0;
    ssize_t n = ::recv(conn.fd.get(), conn.inbox.data(), conn.inbox.size(), MSG_DONTWAIT);
    if (n < 0) {
        conn.inbox.clear();
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close(conn, std::string("receive failed: ") + std::strerror(errno));
        return;
    }
    if (n == 0) {
        conn.inbox.clear();
        close(conn, "closed by the host");
        return;
    }
    auto got = static_cast<std::size_t>(n);
    conn.inbox.resize(got);
    const auto &reset_after = config_.faults.reset_after;
    // True for the one read that reaches the limit. With a limit of 100, 80 bytes received and 50
    // just read, the inbox is cut to 20 bytes, these are processed, and the connection is reset.
    if (reset_after && conn.received < *reset_after && conn.received + got >= *reset_after) {
        // The bytes before the limit still count.
        conn.inbox.resize(static_cast<std::size_t>(*reset_after - conn.received));
        conn.received = *reset_after;
        take_input(conn);
        if (!conn.closed) close(conn, "reset by fault after " + std::to_string(*reset_after) + " bytes", true);
        return;
    }
    conn.received += got;
    if (conn.session) conn.session->paced_input(got, Clock::now());
    if (config_.faults.silent) {
        conn.inbox.clear();  // heard, never answered
        return;
    }
    take_input(conn);
}

void LanServer::take_input(Connection &conn) {
    if (conn.kind == Kind::Scpi)
        take_scpi(conn);
    else
        take_rpc(conn);
}

// Feeds the inbox to the record reader, which may find several records in one read or need several
// reads for one. Returning early leaves inbox_used short of the end, and run() resumes from there.
void LanServer::take_rpc(Connection &conn) {
    while (!conn.closed && conn.inbox_used < conn.inbox.size()) {
        if (conn.kind == Kind::Core && core_->waiting(conn.id)) return;  // one call at a time
        std::size_t used = 0;
        auto status = conn.records->feed(std::span(conn.inbox).subspan(conn.inbox_used), used);
        conn.inbox_used += used;
        if (status == oncrpc::RecordReader::Status::TooLong) {
            close(conn, "protocol error: RPC record longer than " + std::to_string(max_record()) + " bytes");
            return;
        }
        if (status != oncrpc::RecordReader::Status::Record) continue;
        // Over TCP each reply needs a record mark, added by mark_record(); the UDP portmapper
        // sends its replies without one.
        auto record = conn.records->take_record();
        const auto now = Clock::now();
        switch (conn.kind) {
        case Kind::PortmapTcp:
            if (auto reply = portmapper_->answer(record)) send(conn, oncrpc::mark_record(*reply));
            break;
        case Kind::Abort:
            if (auto reply = core_->abort_call(record)) send(conn, oncrpc::mark_record(*reply));
            break;
        case Kind::Core:
            // No answer here means the call waits or gets none; a waiting call's answer comes
            // later from core_->poll().
            if (auto answer = core_->call(conn.id, record, now)) deliver(*answer);
            break;
        case Kind::Scpi:
            break;
        }
        // A call may have freed the lock or ended a wait elsewhere.
        for (auto &answer : core_->poll(now)) deliver(answer);
    }
}

// begin_message() is asked before the message's bytes are parsed, so it can close the connection
// before anything is executed. Several messages in one read run one after the other.
void LanServer::take_scpi(Connection &conn) {
    while (!conn.closed && conn.inbox_used < conn.inbox.size()) {
        if (!conn.message_begun) {
            conn.message_begun = true;
            if (auto effect = conn.session->begin_message(); effect.close) {
                close(conn, effect.why);
                return;
            }
        }
        std::size_t used = 0;
        auto status = conn.scpi->feed(std::span(conn.inbox).subspan(conn.inbox_used), used);
        conn.inbox_used += used;
        if (status == ScpiStream::Status::NeedMore) continue;
        conn.message_begun = false;
        if (status == ScpiStream::Status::TooLong) {
            // Unlike an overlong RPC record, an overlong message is reported to the session and
            // the connection stays open.
            conn.session->message_too_long(max_message_);
            continue;
        }
        auto message = conn.scpi->take_message();
        if (message.empty()) continue;
        auto effect = conn.session->execute(message, Clock::now());
        // Just a flag: rebooting here would destroy the connection this function is working on.
        if (effect.reboot) reboot_requested_ = true;
        if (effect.close) {
            close(conn, effect.why);
            return;
        }
        // The socket has no read requests: a reply goes out whole once ready.
        if (conn.session->has_reply()) conn.session->request(std::numeric_limits<std::size_t>::max());
    }
}

// Queues the next part of a reply that the session has ready. The buffer is shared and not copied,
// which matters for large flash dumps; write_to() releases it once sent.
void LanServer::serve_scpi(Connection &conn) {
    const auto now = Clock::now();
    auto piece = conn.session->take(now);
    if (!piece) return;
    Connection::Out out;
    out.offset = piece->offset;
    out.length = piece->length;
    out.due = conn.session->paced_output(piece->length, now);
    out.close_after = piece->cut || piece->hang_up;
    out.shared = std::move(piece->data);
    conn.out.push_back(std::move(out));
}

// Queues bytes and takes ownership of them; nothing is written until write_to(). A `due` in the
// past counts as now. If the last queued piece is due in 20 ms, one due in 5 ms is moved to 20 ms.
void LanServer::send(Connection &conn, std::vector<std::uint8_t> bytes, bool close_after,
                     std::optional<Clock::time_point> due) {
    Connection::Out out;
    out.length = bytes.size();
    out.owned = std::move(bytes);
    out.due = due ? std::max(*due, Clock::now()) : Clock::now();
    // Answers keep their order whatever their pace.
    if (!conn.out.empty()) out.due = std::max(out.due, conn.out.back().due);
    out.close_after = close_after;
    conn.out.push_back(std::move(out));
}

// Finds the connection by the answer's channel id. If it has gone the reply is dropped, but a
// reboot still takes place.
void LanServer::deliver(const Vxi11Core::Answer &answer) {
    if (answer.reboot) reboot_requested_ = true;
    for (auto &conn : connections_) {
        if (conn->id != answer.channel || conn->closed) continue;
        if (answer.reply)
            send(*conn, oncrpc::mark_record(*answer.reply), answer.close, answer.due);
        else if (answer.close)
            close(*conn, "closed by fault");
        write_to(*conn);
        return;
    }
}

// Sends from the front until a piece is not yet due or the socket is full; `sent` keeps the
// position, and run() waits for POLLOUT to go on. A piece of length 0 passes straight through, so
// its close_after still works.
void LanServer::write_to(Connection &conn) {
    while (!conn.out.empty() && conn.out.front().due <= Clock::now()) {
        auto &out = conn.out.front();
        while (out.sent < out.length) {
            ssize_t n =
                ::send(conn.fd.get(), out.data() + out.sent, out.length - out.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                close(conn, std::string("send failed: ") + std::strerror(errno));
                return;
            }
            out.sent += static_cast<std::size_t>(n);
        }
        // Copied first, because pop_front() destroys the piece that `out` refers to.
        const bool close_after = out.close_after;
        if (conn.session) conn.session->release(out.shared);
        conn.out.pop_front();
        if (close_after) {
            close(conn, "closed by fault after its reply");
            return;
        }
    }
}

// Does nothing on a second call. Unsent output is discarded, and the core is told when one of its
// channels goes. `reset` must take effect before the descriptor is closed, as the linger option
// decides what closing sends.
void LanServer::close(Connection &conn, std::string_view why, bool reset) {
    if (conn.closed) return;
    note(std::to_string(conn.id) + " closed: " + std::string(why));
    if (reset) {
        linger hard{1, 0};  // a reset, not an orderly close
        ::setsockopt(conn.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    conn.closed = true;
    conn.fd.reset();
    conn.out.clear();
    if (conn.kind == Kind::Core) core_->channel_closed(conn.id);
}

// Drops all sockets, then clears the core, then restarts the instrument. The connections close
// first, so that the core hears of each channel before its reset. Until reboot_at_ nothing
// listens; run() then binds the ports again.
void LanServer::begin_reboot() {
    reboot_requested_ = false;
    note("reboot");
    unbind_all();
    for (auto &conn : connections_) close(*conn, "instrument reboots");
    connections_.clear();
    core_->reset();
    instrument_.reboot();
    reboot_at_ = Clock::now() + config_.reboot_time;
}

// PMAPPROC_UNSET, then SET when `set`, to the system's rpcbind on the
// loopback address of our family (it takes registrations only from there),
// over UDP with a few tries.
void LanServer::register_rpcbind(bool set) {
    // The constructor has already checked the address, so the parse succeeds here.
    const bool v6 = parse_address(config_.address, 0)->family() == AF_INET6;
    auto target = parse_address(v6 ? "[::1]" : "127.0.0.1", config_.portmap_port);
    UniqueFd fd(::socket(target->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    // Connecting a UDP socket fixes the peer: datagrams from elsewhere are filtered out, and a
    // closed port shows up as an error instead of silence.
    if (::connect(fd.get(), target->get(), target->size) != 0) throw_errno("connect to rpcbind");
    // The process id in the upper half keeps two processes' call ids apart: process 0x1234 starts
    // with 0x12340001. Being static, it counts on between registering and unregistering.
    static std::uint32_t xid = static_cast<std::uint32_t>(::getpid()) << 16;
    auto exchange = [&](PortmapProc proc, const Mapping &mapping) {
        const std::uint32_t id = ++xid;
        auto call = oncrpc::encode_call(id, kPortmapProgram, kPortmapVersion, static_cast<std::uint32_t>(proc),
                                        encode_mapping(mapping));
        std::vector<std::uint8_t> reply(kMaxUdpDatagram);
        // Each try waits up to 500 ms, so silence ends in an exception after about 2.5 seconds.
        // Retries reuse the same id, and a late reply to an earlier try still matches.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::send(fd.get(), call.data(), call.size(), MSG_NOSIGNAL) < 0) throw_errno("send to rpcbind");
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
            if (n < 0) throw_errno("receive from rpcbind");
            auto result = oncrpc::parse_success_reply(std::span(reply.data(), static_cast<std::size_t>(n)), id);
            if (!result) continue;  // another call's or a refusal: try again
            oncrpc::XdrReader in(*result);
            return in.boolean() && in.done();
        }
        throw std::runtime_error("rpcbind on port " + std::to_string(config_.portmap_port) + " does not answer");
    };
    for (const auto &mapping : mappings()) {
        // The result is ignored, since there may be nothing to remove. Without this step an entry
        // left by an earlier run could make Set fail.
        exchange(PortmapProc::Unset, mapping);
        if (set && !exchange(PortmapProc::Set, mapping))
            throw std::runtime_error("rpcbind refused to register program " + std::to_string(mapping.program));
    }
    note(set ? "registered with rpcbind" : "unregistered from rpcbind");
}

}  // namespace sim::lan
