// What the session logic needs from a way of reaching an instrument: a
// USBTMC-like exchange of out-messages sent in pieces and replies read one
// in-transfer at a time.
#pragma once

#include "link/meterio.h"
#include "meterio/instrument_lock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meterio {

struct InTransfer {
    std::size_t size = 0;  // bytes placed
    bool end = false;      // the reply message ended with this transfer
};

// One open instrument. Used by one thread at a time.
class Channel {
public:
    virtual ~Channel() = default;

    // One piece of an out-message; end marks its last piece. All bytes or an error.
    virtual MioError write(std::span<const std::byte> piece, bool end) = 0;

    // Reply bytes, at most into.size() (not empty). expect (at least
    // into.size()) is how many more bytes the caller counts on reading soon:
    // a transport may ask the instrument for that many at once and hand them
    // out over several reads. got.end is set by the read that delivers the
    // last byte of the reply message.
    virtual MioError read(std::span<std::byte> into, std::size_t expect, InTransfer &got) = 0;

    // Device clear: the instrument and the channel drop unfinished messages
    // in both directions, so that the next exchange starts clean.
    virtual MioError clear() = 0;

    virtual MioError set_timeout(std::chrono::milliseconds timeout) = 0;
};

// A kind of instrument connection. Listing never opens a device, so it is
// safe while channels of the same transport are in use on other threads.
class Transport {
public:
    virtual ~Transport() = default;

    virtual std::string_view name() const = 0;

    // MIO_WIRE_USB or MIO_WIRE_LAN: the wire kind its addresses belong to.
    virtual std::int32_t wire_kind() const { return MIO_WIRE_USB; }

    // Serial numbers of the instruments present now; only valid ones, each once.
    virtual MioError list(std::vector<std::string> &serials) = 0;

    // MIO_ERR_IN_USE when another channel has the instrument: one channel
    // per instrument, across programs.
    virtual MioError open(std::string_view serial, std::chrono::milliseconds timeout,
                          std::unique_ptr<Channel> &channel) = 0;

    // The process that has the instrument open now; false when none is seen.
    virtual bool holder(std::string_view serial, LockHolder &who) = 0;

    // The ids of the USB device behind the instrument and the interface the
    // channel reaches it through; false when there is none (the simulator's
    // socket) or it is not there.
    virtual bool usb_ids(std::string_view serial, MioUsbIds &ids) {
        (void)serial;
        (void)ids;
        return false;
    }

    // The resource name the instrument was reached at (on the LAN: the
    // configured host that reported the serial number); false when unknown.
    virtual bool resource_name(std::string_view serial, std::string &resource) {
        (void)serial;
        (void)resource;
        return false;
    }

    // Instruments named by a resource name rather than a serial number (on
    // the LAN): open it, and who has it open. Not served by default.
    virtual MioError open_resource(std::string_view resource, std::chrono::milliseconds timeout,
                                   std::unique_ptr<Channel> &channel) {
        (void)resource;
        (void)timeout;
        (void)channel;
        return MIO_ERR_NOT_FOUND;
    }
    virtual bool resource_holder(std::string_view resource, LockHolder &who) {
        (void)resource;
        (void)who;
        return false;
    }
};

}  // namespace meterio
