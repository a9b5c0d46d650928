#include "meterio/usbtmc_channel.h"

#include "meterio/usbtmc_ioctl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace meterio {

namespace {

// Linux 4.19: the most one read() asks for, so that no transfer fills the
// driver's 2048-byte buffer exactly (see the header). The transfer lands in
// our own buffer first.
constexpr std::size_t kLegacyTransfer = 2032;

// Linux 4.20 and later read a transfer's first 4096 bytes into one buffer.
constexpr std::size_t kDriverBuffer = 4096;
constexpr std::size_t kHeaderSize = 12;
// The largest payload whose whole transfer, alignment included, stays
// below the driver's first buffer.
constexpr std::size_t kOpenEndedTransfer = kDriverBuffer - kHeaderSize - 4;

// How long a transfer that failed like an unplug waits for the driver to
// learn that the device is gone. The hub reports a removed device within a
// few hundred milliseconds.
constexpr int kUnplugSettleMs = 1000;
constexpr int kSettleStepMs = 50;

// Rounds of CHECK_CLEAR_STATUS, and reads that empty bulk-IN, before a
// clear of our own gives up (as the kernel's does).
constexpr int kClearRounds = 100;
constexpr int kClearWaitMs = 50;

bool unknown_request(int error) {
    // The driver answers requests it does not know with EBADRQC; ENOTTY
    // is what a node of another driver would say.
    return error == EBADRQC || error == ENOTTY;
}

// Linux 4.20 and later leave the zero-length packet after a transfer of
// this payload unread: it fills whole 4096-byte buffers, alignment bytes
// included, and its payload does not end exactly at the last one.
bool leaves_end_packet(std::size_t payload) {
    const std::size_t whole = (kHeaderSize + payload + 3) / 4 * 4;
    return payload > 0 && whole % kDriverBuffer == 0 && kHeaderSize + payload != whole;
}

// What to ask the 4.20+ driver for: room is where the bytes go, expect how
// many the caller counts on (more than room: the message goes on after
// this transfer).
std::size_t current_transfer_size(std::size_t room, std::size_t expect) {
    std::size_t size = std::min<std::size_t>(room, INT_MAX);
    if (expect <= size) {
        size = std::min(size, kOpenEndedTransfer);
    }
    while (leaves_end_packet(size)) {
        --size;
    }
    return size;
}

// What to ask the 4.19 driver for. A transfer shorter than asked for ends
// the message there, so the read that brings the last byte the caller
// counts on asks for one more.
std::size_t legacy_transfer_size(std::size_t expect) {
    if (expect < kLegacyTransfer) {
        return expect + 1;
    }
    return expect == kLegacyTransfer ? kLegacyTransfer - 1 : kLegacyTransfer;
}

// Signals are held back while a read waits for the instrument. The driver
// waits interruptibly, and a read it restarts after a signal handler sends
// a second request in the middle of the first transfer; held signals are
// delivered when the read returns.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        held_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld() {
        if (held_) {
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }

private:
    sigset_t previous_{};
    bool held_ = false;
};

}  // namespace

UsbtmcChannel::UsbtmcChannel(UsbtmcSystem &system, int fd, unsigned interface)
    : system_(system),
      fd_(fd),
      interface_(interface) {}

UsbtmcChannel::~UsbtmcChannel() { system_.close(fd_); }

MioError UsbtmcChannel::start(std::chrono::milliseconds timeout) {
    std::uint32_t version = 0;
    if (system_.ioctl(fd_, USBTMC_IOCTL_API_VERSION, &version) != 0) {
        const int error = errno;
        if (!unknown_request(error)) {
            return failed(error);
        }
        // Before Linux 4.20: one read() may span several transfers and the
        // end-of-message attribute cannot be asked for.
        legacy_ = true;
    }
    if (const auto r = set_timeout(timeout); r != MIO_OK) {
        return r;
    }
    // The driver's default is end-of-message on; made explicit so that
    // eom_ is known.
    if (const auto r = set_eom(true); r != MIO_OK) {
        return r;
    }
    // The driver's message tag lives as long as the device, so a reply
    // that a closed connection left behind would answer our first request.
    // A device that cannot clear still works as long as nothing was left.
    if (!device_clear() && errno == ENODEV) {
        return failed(ENODEV);
    }
    // A bulk-IN halt outlives connections; the device clear leaves it.
    if (system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_IN_HALT, nullptr) != 0 && errno == ENODEV) {
        return failed(ENODEV);
    }
    return MIO_OK;
}

MioError UsbtmcChannel::unusable() const { return gone_ ? MIO_ERR_DISCONNECTED : MIO_ERR_IO; }

MioError UsbtmcChannel::write(std::span<const std::byte> piece, bool end) {
    if (gone_ || broken_) {
        return unusable();
    }
    if (const auto r = restore_timeout(); r != MIO_OK) {
        return r;
    }
    if (end != eom_) {
        if (const auto r = set_eom(end); r != MIO_OK) {
            return r;
        }
    }
    // One write() is one message piece; the driver splits it into transfers
    // and sets end-of-message on the last one when enabled (Linux 4.19 too).
    const auto n = system_.write(fd_, piece.data(), piece.size());
    if (n < 0) {
        return failed(errno);
    }
    return static_cast<std::size_t>(n) == piece.size() ? MIO_OK : MIO_ERR_IO;
}

MioError UsbtmcChannel::read(std::span<std::byte> into, std::size_t expect, InTransfer &got) {
    got = InTransfer{};
    if (gone_ || broken_) {
        return unusable();
    }
    if (const auto r = restore_timeout(); r != MIO_OK) {
        return r;
    }
    return legacy_ ? read_legacy(into, expect, got) : read_current(into, expect, got);
}

// One read() is one in-transfer of at most the size asked for.
MioError UsbtmcChannel::read_current(std::span<std::byte> into, std::size_t expect, InTransfer &got) {
    const auto size = current_transfer_size(into.size(), expect);
    ssize_t n = 0;
    int error = 0;
    {
        SignalsHeld held;
        n = system_.read(fd_, into.data(), size);
        error = errno;
    }
    if (n < 0) {
        if (error == EPIPE) {
            // The instrument halted bulk-IN; no later read gets through
            // until the halt is cleared, not even on a new connection.
            system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_IN_HALT, nullptr);
        }
        return failed(error);
    }
    if (n == 0) {
        // The driver dropped a transfer it could not take (a late one with
        // another tag, one longer than asked for, a broken header) and left
        // the attributes of the previous one. An empty reply is not ours
        // either.
        return MIO_ERR_PROTOCOL;
    }
    std::uint8_t attributes = 0;
    if (system_.ioctl(fd_, USBTMC_IOCTL_MSG_IN_ATTR, &attributes) != 0) {
        return failed(errno);
    }
    got = InTransfer{static_cast<std::size_t>(n), (attributes & kUsbtmcEndOfMessage) != 0};
    if (leaves_end_packet(got.size)) {
        return take_end_packet();
    }
    return MIO_OK;
}

// The instrument chose a transfer length after which the driver may have
// left the zero-length packet in bulk-IN. Reading bulk-IN without a request
// takes it; where the driver took it itself, nothing comes and the short
// time-out runs out.
MioError UsbtmcChannel::take_end_packet() {
    std::uint32_t shortest = kUsbtmcMinTimeoutMs;
    if (system_.ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &shortest) != 0) {
        return failed(errno);
    }
    timeout_ms_ = shortest;
    std::byte none[1];
    usbtmc_message message{};
    message.transfer_size = 0;
    message.flags = USBTMC_FLAG_IGNORE_TRAILER;
    message.message = none;
    {
        SignalsHeld held;
        system_.ioctl(fd_, USBTMC_IOCTL_READ, &message);
    }
    // Left at the shortest, the next exchange would give up after 100 ms;
    // restore_timeout tries again before it.
    std::uint32_t back = wanted_ms_;
    if (system_.ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &back) != 0) {
        return failed(errno);
    }
    timeout_ms_ = back;
    return MIO_OK;
}

// Brings back the caller's time-out where taking out an end packet could not.
MioError UsbtmcChannel::restore_timeout() {
    if (timeout_ms_ == wanted_ms_) {
        return MIO_OK;
    }
    return set_timeout(std::chrono::milliseconds(wanted_ms_));
}

// Linux 4.19: a transfer shorter than asked for ends the message. Asking
// one byte more than the caller expects makes that true for every reply
// of the length expected; the transfer lands in our buffer and is handed
// out from there. When the caller counts on more than its buffer holds (the
// rest of a block), a shorter transfer is only the instrument's own limit
// on transfer size, and the message ends with the bytes counted on.
MioError UsbtmcChannel::read_legacy(std::span<std::byte> into, std::size_t expect, InTransfer &got) {
    if (staged_begin_ == staged_end_) {
        const std::size_t ask = legacy_transfer_size(std::max(expect, into.size()));
        if (staged_capacity_ < ask) {
            staged_ = std::make_unique_for_overwrite<std::byte[]>(ask);
            staged_capacity_ = ask;
        }
        ssize_t n = 0;
        int error = 0;
        {
            SignalsHeld held;
            n = system_.read(fd_, staged_.get(), ask);
            error = errno;
        }
        if (n < 0) {
            if (error == EPIPE) {
                system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_IN_HALT, nullptr);
            }
            return failed(error);
        }
        if (n == 0) {
            return MIO_ERR_PROTOCOL;  // as with the current driver
        }
        staged_begin_ = 0;
        staged_end_ = static_cast<std::size_t>(n);
        staged_ends_message_ = staged_end_ < ask && (expect <= into.size() || staged_end_ >= expect);
    }
    const auto n = std::min(into.size(), staged_end_ - staged_begin_);
    std::memcpy(into.data(), staged_.get() + staged_begin_, n);
    staged_begin_ += n;
    got = InTransfer{n, staged_ends_message_ && staged_begin_ == staged_end_};
    if (staged_begin_ == staged_end_) {
        staged_begin_ = staged_end_ = 0;
    }
    return MIO_OK;
}

void UsbtmcChannel::drop_held() {
    staged_begin_ = staged_end_ = 0;
    staged_ends_message_ = false;
}

// Device clear. Many instruments refuse it (a stall, a failed status) or
// answer late; then the bulk endpoints are reset instead so that the next
// exchange can go ahead. Only when that fails too is the connection given up.
// The kernel's clear resets the bulk-OUT halt only; a halted bulk-IN is
// reset here after every clear.
MioError UsbtmcChannel::clear() {
    if (gone_ || broken_) {
        return unusable();
    }
    drop_held();
    if (device_clear()) {
        if (system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_IN_HALT, nullptr) == 0) {
            return MIO_OK;
        }
    } else if (errno == ENODEV || !present()) {
        return failed(ENODEV);
    }
    if (system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_OUT_HALT, nullptr) == 0 &&
        system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_IN_HALT, nullptr) == 0) {
        return MIO_OK;
    }
    // Before giving up, whatever the error: an unplug explains it too.
    if (errno == ENODEV || !present_after_settling()) {
        return failed(ENODEV);
    }
    broken_ = true;
    return MIO_ERR_IO;
}

// INITIATE_CLEAR and CHECK_CLEAR_STATUS, then the bulk-OUT halt reset.
// false with errno set when the clear did not happen.
bool UsbtmcChannel::device_clear() {
    if (interface_ == 0) {
        return system_.ioctl(fd_, USBTMC_IOCTL_CLEAR, nullptr) == 0;
    }
    return interface_clear();
}

// The kernel's clear addresses interface 0; this one the node's interface,
// following the same steps.
bool UsbtmcChannel::interface_clear() {
    std::uint8_t status[2] = {};
    if (!control_in(kUsbtmcInitiateClear, std::span(status, 1))) {
        return false;
    }
    if (status[0] != kUsbtmcStatusSuccess) {
        errno = EPERM;
        return false;
    }
    for (int round = 0; round < kClearRounds; ++round) {
        if (!control_in(kUsbtmcCheckClearStatus, std::span(status, 2))) {
            return false;
        }
        if (status[0] == kUsbtmcStatusSuccess) {
            return system_.ioctl(fd_, USBTMC_IOCTL_CLEAR_OUT_HALT, nullptr) == 0;
        }
        if (status[0] != kUsbtmcStatusPending) {
            errno = EPERM;
            return false;
        }
        if ((status[1] & 0x01) != 0) {
            // Data waits in bulk-IN: the clear goes on once it is read.
            if (!drain_bulk_in()) {
                return false;
            }
        } else {
            system_.pause(kClearWaitMs);
        }
    }
    errno = ETIMEDOUT;
    return false;
}

// Reads bulk-IN without a request up to a short packet.
bool UsbtmcChannel::drain_bulk_in() {
    std::byte buffer[kDriverBuffer];
    for (int n = 0; n < kClearRounds; ++n) {
        usbtmc_message message{};
        message.transfer_size = sizeof buffer;
        message.message = buffer;
        if (system_.ioctl(fd_, USBTMC_IOCTL_READ, &message) < 0) {
            return false;
        }
        if (message.transferred < sizeof buffer) {
            return true;
        }
    }
    errno = EPERM;
    return false;
}

// A class request to the node's interface whose answer fills reply.
bool UsbtmcChannel::control_in(std::uint8_t request, std::span<std::uint8_t> reply) {
    usbtmc_ctrlrequest control{};
    control.req.bRequestType = kUsbtmcInterfaceRequestIn;
    control.req.bRequest = request;
    control.req.wValue = 0;
    control.req.wIndex = static_cast<std::uint16_t>(interface_);
    control.req.wLength = static_cast<std::uint16_t>(reply.size());
    control.data = reply.data();
    const int n = system_.ioctl(fd_, USBTMC_IOCTL_CTRL_REQUEST, &control);
    if (n < 0) {
        return false;
    }
    if (static_cast<std::size_t>(n) != reply.size()) {
        errno = EPROTO;
        return false;
    }
    return true;
}

MioError UsbtmcChannel::set_timeout(std::chrono::milliseconds timeout) {
    if (gone_ || broken_) {
        return unusable();
    }
    const auto ms = std::clamp<std::int64_t>(timeout.count(), kUsbtmcMinTimeoutMs, UINT32_MAX);
    auto value = static_cast<std::uint32_t>(ms);
    if (system_.ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &value) == 0) {
        timeout_ms_ = wanted_ms_ = value;
        return MIO_OK;
    }
    const int error = errno;
    return unknown_request(error) ? MIO_ERR_DRIVER : failed(error);
}

MioError UsbtmcChannel::set_eom(bool end) {
    std::uint8_t value = end ? 1 : 0;
    if (system_.ioctl(fd_, USBTMC_IOCTL_EOM_ENABLE, &value) != 0) {
        const int error = errno;
        return unknown_request(error) ? MIO_ERR_DRIVER : failed(error);
    }
    eom_ = end;
    return MIO_OK;
}

// Asking for the time-out makes no bus traffic and fails with ENODEV only
// once the driver has let go of the device.
bool UsbtmcChannel::present() {
    std::uint32_t timeout = 0;
    return system_.ioctl(fd_, USBTMC_IOCTL_GET_TIMEOUT, &timeout) == 0 || errno != ENODEV;
}

// What a failed call means. A transfer cut off by an unplug ends with
// ESHUTDOWN, EPROTO, EILSEQ, ENOENT or the like, and only the calls after
// it see ENODEV; so after such an error the driver is given a moment to
// notice the unplug (the node reports a hang-up then) before the error
// counts as a failed transfer.
MioError UsbtmcChannel::failed(int error) {
    switch (error) {
    case ENODEV:
        gone_ = true;
        return MIO_ERR_DISCONNECTED;
    case ETIMEDOUT:
        if (!present()) {
            gone_ = true;
            return MIO_ERR_DISCONNECTED;
        }
        return MIO_ERR_TIMEOUT;
    case EINTR:
        // Not restarted: the request may be out and part of the reply read.
        return MIO_ERR_IO;
    case EPIPE:
        // A stall is the instrument's own answer: it is there.
        return MIO_ERR_IO;
    case ENOMEM:
        return MIO_ERR_NO_MEMORY;
    default:
        break;
    }
    if (!present_after_settling()) {
        gone_ = true;
        return MIO_ERR_DISCONNECTED;
    }
    return MIO_ERR_IO;
}

// Waits a moment for a hang-up (the driver noticing an unplug), then asks.
// After a failed write, Linux 4.20 and later report POLLERR at once and
// keep reporting it until the next write, so poll() cannot wait then; the
// wait goes on in steps that ask the driver each time.
bool UsbtmcChannel::present_after_settling() {
    short revents = 0;
    const int r = system_.poll(fd_, 0, kUnplugSettleMs, revents);
    if (r <= 0 || (revents & (POLLHUP | POLLNVAL)) != 0) {
        return present();
    }
    for (int waited = 0; waited < kUnplugSettleMs; waited += kSettleStepMs) {
        system_.pause(kSettleStepMs);
        if (!present()) {
            return false;
        }
    }
    return true;
}

}  // namespace meterio
