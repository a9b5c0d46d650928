// The simulated instrument as a USBTMC device: a configfs gadget with one
// FunctionFS interface (see ffs_descriptors.h), serving the same instrument
// model, faults, pacing and trace as the socket server. One poll loop on
// the thread that calls run() serves all of it: the control endpoint's
// events, the bulk endpoints as asynchronous requests (ffs_endpoint_io.h,
// usbtmc_bulk.h), the timers of pacing, delays and replugging, plugging
// and rebooting, and the stop request.
// Every ENABLE from the host (after a reset or a SET_CONFIGURATION) starts
// the bulk side afresh: a message half received, a reply not read and an
// abort under way are gone; the instrument's flash and storage stay.
// Faults that break the link unplug the gadget (unbind it from the
// controller) and plug it back in after the reboot time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/ffs_endpoint_io.h"
#include "sim/instrument.h"
#include "sim/trace.h"
#include "sim/unique_fd.h"
#include "sim/usb_fault_plan.h"
#include "sim/usb_gadget.h"
#include "sim/usbtmc_protocol.h"

struct usb_functionfs_event;

namespace sim {

inline constexpr std::uint16_t kDefaultUsbVendorId = 0x1d6b;   // Linux Foundation
inline constexpr std::uint16_t kDefaultUsbProductId = 0x0104;  // multifunction composite gadget

struct UsbDeviceConfig {
    std::string udc;                             // device controller, e.g. dummy_udc.0
    GadgetConfig gadget;                         // name, ids and strings
    std::chrono::milliseconds reboot_time{300};  // unplugged while rebooting
    std::optional<std::uint64_t> unplug_after;   // message bytes received since plugged in, then unplug
    std::size_t max_message = 0;                 // 0: the flash size or 64 MiB, + 1 MiB
    bool refuse_clear = false;                   // answer INITIATE_CLEAR with STATUS_FAILED
    std::size_t max_transfer = 0;                // payload bytes per DEV_DEP_MSG_IN; 0: as many as asked for
    UsbFaultPlan faults;                         // by the number of the reply transfer
};

class UsbtmcDevice {
public:
    UsbtmcDevice(Instrument &instrument, UsbDeviceConfig config, Trace *trace = nullptr);
    ~UsbtmcDevice();  // unplugs and removes the gadget
    UsbtmcDevice(const UsbtmcDevice &) = delete;
    UsbtmcDevice &operator=(const UsbtmcDevice &) = delete;

    // Makes the gadget, writes the descriptors and plugs it in. Throws
    // std::system_error or std::runtime_error.
    void start();
    // Serves until request_stop(); then unplugs. The instrument belongs to
    // this object until it returns. Throws std::runtime_error when the bulk
    // side failed or the gadget could not be plugged back in after a reboot
    // or break (after unplugging).
    void run();
    // Safe from a signal handler and from another thread: it only writes
    // to an eventfd.
    void request_stop() noexcept;

private:
    // Bits: requests made before the loop takes them all add up.
    enum class LinkRequest : unsigned { None = 0, Unplug = 1, Break = 2, Reboot = 4 };
    struct Bulk;

    void handle_event(const ::usb_functionfs_event &event);
    void handle_setup(const usbtmc::SetupPacket &setup);
    void reap();
    void start_bulk();
    void stop_bulk();
    void link_request(LinkRequest request) noexcept;
    void apply_link_request();
    void replug();
    void note(std::string_view text);

    Instrument &instrument_;
    UsbDeviceConfig config_;
    Trace *trace_;
    std::unique_ptr<ConfigfsGadget> gadget_;
    UniqueFd ep0_, bulk_out_, bulk_in_, interrupt_in_;
    UniqueFd stop_event_;  // request_stop()
    std::unique_ptr<EndpointIo> io_;
    usbtmc::ControlHandler control_{true};
    // The bulk side of the period the host has the interface enabled; each
    // period has a number of its own, which its endpoint requests carry.
    std::unique_ptr<Bulk> bulk_;
    std::uint64_t period_ = EndpointIo::kNobody;
    std::optional<std::chrono::steady_clock::time_point> replug_at_;
    bool reboot_owed_ = false;
    bool plugged_ = false;
    unsigned link_requests_ = 0;
    bool clear_done_ = false, abort_out_done_ = false, abort_in_done_ = false;
    std::uint64_t in_transfers_ = 0;  // DEV_DEP_MSG_IN sent or stalled since start
    std::optional<std::uint8_t> last_request_tag_;
    std::uint64_t received_total_ = 0;  // message bytes since plugged in
    bool failed_ = false;
    std::string failure_;
};

}  // namespace sim
