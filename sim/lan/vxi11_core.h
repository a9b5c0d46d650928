// The instrument's VXI-11 server without any I/O: the core channel's
// procedures on links (each with its own reply session), the one device
// lock the links share, and the abort channel. Calls come in as RPC
// records per channel (a TCP connection); a call that must wait (for the
// lock, for a reply) is answered later by poll(), by its time-out or by an
// abort. One call at a time per channel, as RPC clients send them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oncrpc/vxi11.h"
#include "sim/instrument.h"
#include "sim/reply_session.h"

namespace sim::lan {

using oncrpc::AbortProc;
using oncrpc::CoreProc;
using oncrpc::DeviceError;
using oncrpc::kAbortProgram;
using oncrpc::kCoreProgram;
using oncrpc::kVxi11Version;
namespace vxi11_flags = oncrpc::vxi11_flags;
namespace vxi11_reason = oncrpc::vxi11_reason;

// The smallest maxRecvSize served, and the default: hosts cut their writes
// into pieces of 1024 bytes, and one such host ends a longer write only when
// its last piece fits (see the program's help).
inline constexpr std::uint32_t kDefaultMaxRecvSize = 1024;
inline constexpr std::uint32_t kMinMaxRecvSize = 1024;

// The N-th device_write or device_read (counted together, from 1) answers
// `error` instead of doing anything.
struct RpcErrorFault {
    std::uint64_t nth = 0;
    DeviceError error = DeviceError::None;
};

struct Vxi11Config {
    std::uint32_t max_recv_size = kDefaultMaxRecvSize;
    std::uint16_t abort_port = 0;
    std::size_t max_message = 0;             // 0: as the socket server has it
    std::uint32_t max_read = 1u << 20;       // bytes per device_read at most
    std::optional<RpcErrorFault> rpc_error;  // a fault
};

class Vxi11Core {
public:
    using Clock = std::chrono::steady_clock;
    using Note = std::function<void(std::string_view)>;

    Vxi11Core(Instrument &instrument, Vxi11Config config, Note note = {});
    ~Vxi11Core();
    Vxi11Core(const Vxi11Core &) = delete;
    Vxi11Core &operator=(const Vxi11Core &) = delete;

    struct Answer {
        int channel = 0;
        std::optional<std::vector<std::uint8_t>> reply;  // the reply record; none: nothing to send
        bool close = false;                              // close the channel after the reply
        bool reboot = false;                             // the instrument restarts after the reply
        std::optional<Clock::time_point> due;            // not before (the link's pace)
    };

    // A record from core channel `channel`. nullopt while the call waits.
    std::optional<Answer> call(int channel, std::span<const std::uint8_t> record, Clock::time_point now);
    // A record from an abort channel: its reply (nullopt: nothing to answer).
    // An aborted call's answer comes out of the next poll().
    std::optional<std::vector<std::uint8_t>> abort_call(std::span<const std::uint8_t> record);

    // Waiting calls that can be answered now (done, timed out or aborted).
    std::vector<Answer> poll(Clock::time_point now);
    std::optional<Clock::time_point> next_wake() const;
    bool waiting(int channel) const { return pending_.contains(channel); }

    // The channel is gone: its links go and a lock they held is free.
    void channel_closed(int channel);
    // The instrument restarts: every link is gone.
    void reset();

    std::size_t links() const { return links_.size(); }

private:
    struct Link;
    struct Pending;

    std::optional<Answer> run(Pending &pending, Clock::time_point now);
    std::optional<Answer> create_link(Pending &pending, Clock::time_point now);
    std::optional<Answer> device_write(Pending &pending, Clock::time_point now);
    std::optional<Answer> device_read(Pending &pending, Clock::time_point now);
    std::optional<Answer> generic(Pending &pending, Clock::time_point now);
    std::optional<Answer> device_lock(Pending &pending, Clock::time_point now);
    std::optional<Answer> simple(Pending &pending, Clock::time_point now);

    // Whether `link` may act now, waits for the lock (waitlock, until
    // lock_timeout from the call's arrival, which becomes the call's wake
    // time) or is refused as locked.
    enum class LockCheck { Go, Wait, Refuse };
    LockCheck check_lock(const Link &link, std::int32_t flags, std::uint32_t lock_timeout, Pending &pending,
                         Clock::time_point now);
    Link *find(std::int32_t lid);
    void drop_link(std::int32_t lid);
    bool rpc_error_fires(DeviceError &error);
    std::uint8_t status_byte(const Link &link) const;
    void note(std::string_view text) const;

    Instrument &instrument_;
    Vxi11Config config_;
    Note note_;
    std::map<std::int32_t, std::unique_ptr<Link>> links_;
    std::int32_t next_lid_ = 0;
    std::optional<std::int32_t> lock_holder_;
    std::map<int, std::unique_ptr<Pending>> pending_;
    std::set<int> interrupt_channels_;  // channels that made one
    std::vector<Answer> aborted_;
    std::uint64_t io_calls_ = 0;
};

}  // namespace sim::lan
