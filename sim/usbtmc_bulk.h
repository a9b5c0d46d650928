// The bulk endpoints of the USB device (sim/usbtmc_device.h) for one period
// the host has the interface enabled: FunctionFS endpoint I/O on the bulk
// thread and its bulk-in writer. Shared by usbtmc_device.cpp (the control
// endpoint, plugging and rebooting, which starts and stops it) and
// usbtmc_bulk.cpp (what it does); not for other users.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/reply_session.h"
#include "sim/usbtmc_assembler.h"
#include "sim/usbtmc_device.h"

namespace sim::ffs_io {

// Interrupts a thread blocked in endpoint I/O: FunctionFS then dequeues
// the request and the call fails with EINTR.
inline constexpr int kKickSignal = SIGUSR2;

inline constexpr std::size_t kChunk = 64 * 1024;  // per endpoint read or write; a multiple of every packet size

inline UniqueFd make_eventfd() {
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

inline void signal_event(int fd) noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

inline void drain_event(int fd) noexcept {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

}  // namespace sim::ffs_io

namespace sim {

// The bulk endpoints for one enabled period: the message coming in, the
// reply going out and the in-request waiting for it.
struct UsbtmcDevice::Bulk {
    using Clock = std::chrono::steady_clock;

    Bulk(UsbtmcDevice &owner, Instrument &model, std::size_t packet, std::size_t longest)
        : device(owner),
          instrument(model),
          max_packet(packet),
          max_message(longest),
          input(longest, packet),
          session(model, [&owner](std::string_view text) { owner.note(text); }) {}

    UsbtmcDevice &device;
    Instrument &instrument;
    std::size_t max_packet;
    std::size_t max_message;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(ffs_io::kChunk);
    usbtmc::MessageAssembler input;

    // The reply and the host's request for it, as on every link.
    ReplySession session;
    std::optional<std::uint8_t> request_tag;  // of the request the session holds

    // The interface went away: disabled, reset or re-configured by the host
    // (set by the writer too).
    std::atomic<bool> ended{false};

    // Bulk-in goes out on a thread of its own, so that bulk-out is read
    // while a reply waits for its time or for the host to read it, as a
    // device with a FIFO each way does. One transfer at a time; `lock`
    // guards the hand-over and the cancelling.
    enum class Slot { Idle, Queued, Writing };
    struct InTransfer {
        std::vector<std::uint8_t> bytes;  // header, payload, alignment; none: a lone zero-length packet
        std::size_t payload = 0;
        bool zero_length_packet = false;
        Clock::time_point due{};
        LinkRequest after = LinkRequest::None;  // once the host has it
    };
    std::thread writer;
    std::mutex lock;
    Slot slot = Slot::Idle;
    bool cancel = false;             // end the transfer after the piece in the endpoint
    bool cancel_short_owed = false;  // and end it with a short packet even if none of it went out
    std::atomic<bool> writer_stop{false};
    InTransfer outgoing;  // the writer's while the slot is not Idle
    UniqueFd writer_wake = ffs_io::make_eventfd();
    UniqueFd writer_idle = ffs_io::make_eventfd();

    void write_loop();
    void write_transfer(InTransfer &t);
    bool cancelled();
    bool wait_writer_idle();
    void queue(InTransfer t);
    void cancel_in(bool short_packet_owed);

    void serve();
    void take_flags();
    bool wait_until(Clock::time_point when);
    void receive();
    void count_received(std::size_t n);
    void take_request(const usbtmc::BulkOutHeader &header);
    void message_complete(std::vector<std::uint8_t> message);
    void send_reply();
    bool write_in(const std::uint8_t *data, std::size_t n);
    void kick_writer() noexcept;
    void halt_bulk_out(std::string_view why);
    void halt_bulk_in();
    void forget_request();
    void reset_input();
    void publish_status();
};

}  // namespace sim
