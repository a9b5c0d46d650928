// One open /dev/usbtmcN: message pieces out, in-transfers back, device
// clear, time-outs, and telling an unplugged instrument from a failed
// transfer. Works with the driver of Linux 4.20 and later, and with the
// older one of Linux 4.19.
#pragma once

#include "meterio/transport.h"
#include "meterio/usbtmc_system.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace meterio {

class UsbtmcChannel final : public Channel {
public:
    // Takes fd over; it is closed with the channel.
    UsbtmcChannel(UsbtmcSystem &system, int fd);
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
    MioError read_current(std::span<std::byte> into, InTransfer &got);
    MioError read_legacy(std::span<std::byte> into, std::size_t expect, InTransfer &got);
    MioError set_eom(bool end);
    MioError failed(int error);
    bool present();
    bool present_after_settling();
    MioError unusable() const;
    void drop_held();

    UsbtmcSystem &system_;
    int fd_;
    bool legacy_ = false;
    bool eom_ = true;     // the driver's end-of-message setting for write()
    bool gone_ = false;   // the device was unplugged: final
    bool broken_ = false; // neither device clear nor endpoint reset worked: final

    // Linux 4.19 only: the in-transfer read last, and what of it is not
    // handed out yet.
    std::unique_ptr<std::byte[]> staged_;
    std::size_t staged_capacity_ = 0;
    std::size_t staged_begin_ = 0;
    std::size_t staged_end_ = 0;
    bool staged_ends_message_ = false;
};

}  // namespace meterio
