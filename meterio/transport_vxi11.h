// An instrument on the LAN through VXI-11: ONC RPC over TCP to its core
// channel (the portmapper tells the port), one link to a device, the
// device's lock held by the channel for its whole life, and the abort
// channel for a call the instrument does not answer in time.
//
// Messages: a write is cut into device_write calls of at most the
// instrument's maxRecvSize, END on the last piece of a message only. A read
// is a device_read of the bytes the caller expects (at most 1 MiB at a
// time, handed out over several reads when the caller's buffer is
// smaller); a reply ends with a device_read whose reason has END. No
// termination character is used.
//
// Time-outs: every call carries the channel's time-out as its io_timeout
// and lock_timeout, and the channel waits for the instrument's answer that
// long plus one second (its own io_timeout runs out first). A call still
// unanswered then is aborted on the abort channel (device_abort) and
// fails with MIO_ERR_TIMEOUT; its late answer is waited for and dropped
// before the next call, so the link can be used again. Opening waits at most
// the time-out in all (connects, portmapper, create_link, device_lock, and
// destroy_link of a link it cannot keep); resolving a host name is the
// system resolver's and is not bounded by it.
//
// Errors (the VXI-11 error number goes into problem()):
//   11 locked by another link       MIO_ERR_IN_USE (at open: the link is destroyed)
//   15 I/O timeout                  MIO_ERR_TIMEOUT
//    4 invalid link identifier      MIO_ERR_DISCONNECTED: the instrument no longer
//                                   knows the link (it restarted); final, as an
//                                   unplugged USB instrument
//   17 I/O error, 23 abort          MIO_ERR_IO: the instrument is there; the session
//                                   clears it before the next exchange
//   others                          MIO_ERR_IO; at open MIO_ERR_NOT_FOUND for a device
//                                   name the instrument does not have (1, 3, 21),
//                                   MIO_ERR_OPEN otherwise
// A peer that closes or resets the connection in the middle of a call:
// MIO_ERR_DISCONNECTED, final. RPC-level denial, PROG_UNAVAIL, PROC_UNAVAIL
// and the like: MIO_ERR_OPEN at open, MIO_ERR_PROTOCOL afterwards. A reply
// to another call (xid) or one that cannot be read: MIO_ERR_PROTOCOL, and
// the connection is closed (later calls MIO_ERR_IO). At open, a host that
// cannot be resolved or reached, or refuses the connection:
// MIO_ERR_NOT_FOUND; no answer within the time-out: MIO_ERR_TIMEOUT.
#pragma once

#include "meterio/rpc_connection.h"
#include "meterio/transport.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meterio {

// Opens a VXI-11 link to `device` (e.g. "inst0") at host (a name, an IPv4 address, or an IPv6 address without
// brackets); port 0 asks the host's portmapper (TCP 111) for DEVICE_CORE. The channel holds the instrument's
// lock (device_lock) for its whole life; MIO_ERR_IN_USE when another link holds it.
MioError open_vxi11_channel(std::string_view host, std::uint16_t port, std::string_view device,
                            std::chrono::milliseconds timeout, std::unique_ptr<Channel> &channel);

class Vxi11Channel final : public Channel {
public:
    Vxi11Channel(const Vxi11Channel &) = delete;
    Vxi11Channel &operator=(const Vxi11Channel &) = delete;
    ~Vxi11Channel() override;  // device_unlock and destroy_link, each bounded by the time-out

    MioError write(std::span<const std::byte> piece, bool end) override;
    MioError read(std::span<std::byte> into, std::size_t expect, InTransfer &got) override;
    MioError clear() override;
    MioError set_timeout(std::chrono::milliseconds timeout) override;

    // What went wrong last, in words ("device_lock: VXI-11 error 11 (locked
    // by another link)"); empty when nothing did.
    const std::string &problem() const { return problem_; }

    // The instrument's maxRecvSize: the largest device_write piece.
    std::uint32_t max_recv_size() const { return max_recv_size_; }

private:
    friend MioError open_vxi11_channel(std::string_view, std::uint16_t, std::string_view, std::chrono::milliseconds,
                                       std::unique_ptr<Channel> &);
    Vxi11Channel(std::chrono::milliseconds timeout, const sockaddr_storage &address, socklen_t address_length);

    enum class Stage { Open, Use };
    MioError open(std::uint16_t port, std::string_view device, RpcClock::time_point deadline);
    MioError core_call(std::uint32_t procedure, std::span<const std::uint8_t> args, RpcClock::time_point deadline,
                       std::span<const std::uint8_t> &results, Stage stage);
    MioError device_error(const char *procedure, std::int32_t error, Stage stage);
    void abort_stuck_call();
    MioError unusable() const;
    RpcClock::time_point io_deadline() const;
    std::uint32_t timeout_ms() const;

    std::chrono::milliseconds timeout_;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    RpcConnection core_;
    RpcConnection abort_;
    std::int32_t lid_ = 0;
    bool linked_ = false;
    bool locked_ = false;
    std::uint16_t abort_port_ = 0;
    std::uint32_t max_recv_size_ = 0;
    bool gone_ = false;                             // the instrument went away or forgot the link: final
    std::optional<RpcClock::time_point> close_by_;  // a failed open's deadline bounds the close too

    // The last device_read's data not handed out yet.
    std::vector<std::uint8_t> reply_;
    std::size_t reply_begin_ = 0;
    bool reply_ends_ = false;

    std::string problem_;
};

}  // namespace meterio
