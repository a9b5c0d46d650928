// The instrument on the network: VXI-11 (its core and abort channels, and a
// portmapper on TCP and UDP that points to them, or a registration with the
// system's rpcbind) and the raw SCPI socket, all at one address and served
// by one poll loop. Each VXI-11 link and each socket connection has its own
// reply session; all share the one instrument.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "sim/instrument.h"
#include "sim/lan/portmapper.h"
#include "sim/lan/vxi11_core.h"
#include "sim/trace.h"
#include "sim/unique_fd.h"

namespace sim::lan {

inline constexpr std::uint16_t kScpiSocketPort = 5025;

// Faults of the network itself, beside the instrument's own.
struct LanFaults {
    std::optional<std::uint64_t> reset_after;   // bytes received on a connection, then a reset (RST)
    bool silent = false;                        // accept and read, never answer anything
    std::optional<RpcErrorFault> rpc_error;     // the N-th device_write/device_read answers an error
    std::chrono::milliseconds accept_delay{0};  // a waiting connection is accepted this much later
};

struct LanConfig {
    std::string address;                          // IPv4 ("127.0.0.2") or bracketed IPv6 ("[::1]")
    std::uint16_t vxi11_port = 0;                 // core channel; 0: one the system picks
    std::uint16_t abort_port = 0;                 // abort channel; 0: one the system picks
    std::uint16_t socket_port = kScpiSocketPort;  // raw SCPI
    std::uint16_t portmap_port = kPortmapPort;
    bool rpcbind = false;  // register with the system's rpcbind instead of serving a portmapper
    std::uint32_t max_recv_size = kDefaultMaxRecvSize;
    std::chrono::milliseconds reboot_time{300};  // nothing listens while rebooting
    int watch_fd = -1;                           // stop at end of input here (-1: none)
    std::size_t max_message = 0;                 // 0: the flash size or 64 MiB, + 1 MiB
    LanFaults faults;
};

// "127.0.0.2" or "[::1]": whether the text is such an address.
bool valid_lan_address(std::string_view text);

class LanServer {
public:
    LanServer(Instrument &instrument, LanConfig config, Trace *trace = nullptr);
    ~LanServer();  // closes everything; unregisters from rpcbind
    LanServer(const LanServer &) = delete;
    LanServer &operator=(const LanServer &) = delete;

    // Binds every port (and registers with rpcbind when asked). Throws
    // std::system_error or std::runtime_error.
    void listen();
    // Serves until request_stop() or the end of input on the watched
    // descriptor. The instrument belongs to this thread until it returns.
    // Throws std::runtime_error when it cannot listen again after a reboot.
    void run();
    // Safe from a signal handler and from another thread.
    void request_stop() noexcept;

    // After listen(): the ports in use.
    std::uint16_t vxi11_port() const { return ports_.vxi11; }
    std::uint16_t abort_port() const { return ports_.abort; }
    std::uint16_t socket_port() const { return ports_.socket; }
    std::uint16_t portmap_port() const { return ports_.portmap; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Kind { PortmapTcp, Core, Abort, Scpi };
    struct Connection;
    struct Listener {
        Kind kind;
        UniqueFd fd;
        std::optional<Clock::time_point> accept_at;  // slow accept: when the waiting ones are taken
    };
    struct Ports {
        std::uint16_t vxi11 = 0, abort = 0, socket = 0, portmap = 0;
    };

    void bind_all();
    void unbind_all();
    void accept_all(Listener &listener);
    void answer_udp();
    void read_from(Connection &conn);
    void take_input(Connection &conn);
    void take_rpc(Connection &conn);
    void take_scpi(Connection &conn);
    void serve_scpi(Connection &conn);
    void send(Connection &conn, std::vector<std::uint8_t> bytes, bool close_after = false,
              std::optional<Clock::time_point> due = std::nullopt);
    std::size_t max_record() const;
    void deliver(const Vxi11Core::Answer &answer);
    void write_to(Connection &conn);
    void close(Connection &conn, std::string_view why, bool reset = false);
    void begin_reboot();
    void register_rpcbind(bool set);
    void note(std::string_view text);
    std::vector<Mapping> mappings() const;

    Instrument &instrument_;
    LanConfig config_;
    Trace *trace_;
    std::size_t max_message_;
    Ports ports_;
    std::list<Listener> listeners_;
    UniqueFd portmap_udp_;
    UniqueFd wake_;
    std::unique_ptr<Vxi11Core> core_;
    std::unique_ptr<Portmapper> portmapper_;
    std::list<std::unique_ptr<Connection>> connections_;
    int next_id_ = 1;
    std::optional<Clock::time_point> reboot_at_;
    bool reboot_requested_ = false;
    bool registered_ = false;
};

}  // namespace sim::lan
