// One open /dev/usbtmcN: message pieces out, in-transfers back, device
// clear, time-outs, and telling an unplugged instrument from a failed
// transfer. Works with the driver of Linux 4.20 and later, and with the
// older one of Linux 4.19.
//
// Zero-length packets. An instrument ends a bulk-IN transfer whose length
// (12-byte header, payload, alignment to 4 bytes) is a whole number of
// packets with a zero-length packet. The driver reads a transfer into
// buffers of its own and does not always take that packet:
// - Linux 4.20 and later (before and after the fix posted in October 2026)
//   leave it when the transfer fills whole 4096-byte buffers and its
//   payload does not end the last one: payloads 4096k-15 to 4096k-13.
// - Linux 4.19 asks for at most 2033 bytes per request and leaves it after
//   a transfer that fills its 2048-byte buffer exactly (payload 2033).
// The next read() then receives the packet, drops it and returns 0, with
// its own request still out: the exchange is lost. So the link asks only
// for sizes after which no such packet can be left:
// - 4.19: at most 2032 bytes per read();
// - 4.20+: a size outside those payloads; when the reply may end inside
//   the transfer (its length is not known: text replies, block headers,
//   what follows a block) at most 4080 bytes, so that the whole transfer
//   fits the driver's first buffer. Block data, whose length is known, is
//   read in large transfers that end before the block does, and the last
//   piece is cut so that it is no dangerous length either.
// An instrument can still send such a transfer on its own (it splits
// replies at a dangerous size, or ends a message early). Then the packet
// is taken out of bulk-IN without a request (USBTMC_IOCTL_READ with a
// short time-out, which a kernel that took the packet itself lets run out).
#pragma once

#include "meterio/transport.h"
#include "meterio/usbtmc_system.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace meterio {

class UsbtmcChannel final : public Channel {
public:
    // Takes fd over; it is closed with the channel. interface is the
    // bInterfaceNumber of the node's USB interface: the kernel's own clear
    // reaches interface 0 only, so others are cleared by the channel.
    UsbtmcChannel(UsbtmcSystem &system, int fd, unsigned interface = 0);
    UsbtmcChannel(const UsbtmcChannel &) = delete;
    UsbtmcChannel &operator=(const UsbtmcChannel &) = delete;
    ~UsbtmcChannel() override;

    // Learns what the driver can do, sets the time-out and clears the
    // instrument. MIO_ERR_DRIVER for a driver older than Linux 4.19,
    // MIO_ERR_DISCONNECTED when the device went away meanwhile.
    MioError start(std::chrono::milliseconds timeout);

    MioError write(std::span<const std::byte> piece, bool end) override;
    MioError read(std::span<std::byte> into, std::size_t expect, InTransfer &got) override;
    MioError clear() override;
    MioError set_timeout(std::chrono::milliseconds timeout) override;

    // The driver of Linux 4.19: no end-of-message attribute for reads.
    bool legacy() const { return legacy_; }

private:
    MioError read_current(std::span<std::byte> into, std::size_t expect, InTransfer &got);
    MioError read_legacy(std::span<std::byte> into, std::size_t expect, InTransfer &got);
    MioError take_end_packet();
    MioError restore_timeout();
    bool device_clear();
    bool interface_clear();
    bool drain_bulk_in();
    bool control_in(std::uint8_t request, std::span<std::uint8_t> reply);
    MioError set_eom(bool end);
    MioError failed(int error);
    bool present();
    bool present_after_settling();
    MioError unusable() const;
    void drop_held();

    UsbtmcSystem &system_;
    int fd_;
    unsigned interface_ = 0;
    std::uint32_t timeout_ms_ = 0;  // what the driver holds
    std::uint32_t wanted_ms_ = 0;   // what the caller set
    bool legacy_ = false;
    bool eom_ = true;      // the driver's end-of-message setting for write()
    bool gone_ = false;    // the device was unplugged: final
    bool broken_ = false;  // neither device clear nor endpoint reset worked: final

    // Linux 4.19 only: the in-transfer read last, and what of it is not
    // handed out yet.
    std::unique_ptr<std::byte[]> staged_;
    std::size_t staged_capacity_ = 0;
    std::size_t staged_begin_ = 0;
    std::size_t staged_end_ = 0;
    bool staged_ends_message_ = false;
};

}  // namespace meterio
