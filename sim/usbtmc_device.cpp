#include "sim/usbtmc_device.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sim/ffs_descriptors.h"
#include "sim/usbtmc_bulk.h"

namespace sim {

namespace tmc = usbtmc;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_endpoint(const std::filesystem::path &path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) throw_errno("open " + path.string());
    return fd;
}

UniqueFd make_eventfd() {
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) throw_errno("eventfd");
    return fd;
}

void write_all(int fd, const std::vector<std::uint8_t> &bytes, const char *what) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) throw_errno(what);
    if (static_cast<std::size_t>(n) != bytes.size()) throw std::runtime_error(std::string("short write: ") + what);
}

}  // namespace

UsbtmcDevice::UsbtmcDevice(Instrument &instrument, UsbDeviceConfig config, Trace *trace)
    : instrument_(instrument),
      config_(std::move(config)),
      trace_(trace),
      stop_event_(make_eventfd()),
      io_(std::make_unique<EndpointIo>()) {
    control_.refuse_clear(config_.refuse_clear);
}

UsbtmcDevice::~UsbtmcDevice() {
    if (gadget_) gadget_->unbind();
    bulk_.reset();
    io_.reset();  // waits for the requests still out: they point into the endpoints
    interrupt_in_.reset();
    bulk_in_.reset();
    bulk_out_.reset();
    ep0_.reset();
    gadget_.reset();
}

void UsbtmcDevice::note(std::string_view text) {
    if (trace_) trace_->line(text);
}

void UsbtmcDevice::request_stop() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_event_.get(), &one, sizeof one);
}

void UsbtmcDevice::start() {
    gadget_ = std::make_unique<ConfigfsGadget>(config_.gadget);
    const auto &folder = gadget_->function_folder();
    ep0_ = open_endpoint(folder / "ep0", O_RDWR);
    write_all(ep0_.get(), ffs::descriptors(), "FunctionFS descriptors");
    write_all(ep0_.get(), ffs::strings("USBTMC USB488 " + config_.gadget.product), "FunctionFS strings");
    // Not waiting for the interface to be enabled (O_NONBLOCK): a request
    // made while it is not fails with EAGAIN instead of waiting.
    bulk_out_ = open_endpoint(folder / "ep1", O_RDWR | O_NONBLOCK);  // writing halts it
    bulk_in_ = open_endpoint(folder / "ep2", O_RDWR | O_NONBLOCK);
    interrupt_in_ = open_endpoint(folder / "ep3", O_RDWR | O_NONBLOCK);
    gadget_->bind(config_.udc);
    plugged_ = true;
    note("plugged into " + config_.udc + " as " + config_.gadget.name);
}

void UsbtmcDevice::run() {
    bool stopping = false;
    while (!stopping && !failed_) {
        std::optional<Clock::time_point> wake = replug_at_;
        if (bulk_) {
            if (auto at = bulk_->deadline(); at && (!wake || *at < *wake)) wake = at;
        }
        int timeout = -1;
        if (wake) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        std::array<pollfd, 3> fds{
            {{stop_event_.get(), POLLIN, 0}, {io_->event_fd(), POLLIN, 0}, {ep0_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (fds[0].revents) stopping = true;
        std::array<usb_functionfs_event, 4> events{};
        ssize_t n = 0;
        if (fds[2].revents & POLLIN) {
            n = ::read(ep0_.get(), events.data(), sizeof events);
            if (n < 0 && errno != EINTR && errno != EAGAIN) throw_errno("read ep0");
        }
        // An exception must not end the process with the gadget bound (the
        // next start would find it): the loop ends, unplugs and reports it.
        try {
            // Completions first: what completed before an event belongs to
            // the period before it.
            if (fds[1].revents) reap();
            for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(usb_functionfs_event)); ++i)
                handle_event(events[static_cast<std::size_t>(i)]);
            if (link_requests_ != 0) apply_link_request();
            if (bulk_) bulk_->pump(Clock::now());
        } catch (const std::exception &e) {
            failed_ = true;
            failure_ = std::string("bulk endpoints failed: ") + e.what();
            note(failure_);
            break;
        }
        if (replug_at_ && Clock::now() >= *replug_at_ && !bulk_) replug();
    }
    gadget_->unbind();
    plugged_ = false;
    stop_bulk();
    note("unplugged: stopped");
    if (failed_) throw std::runtime_error(failure_);
}

void UsbtmcDevice::replug() {
    replug_at_.reset();
    if (reboot_owed_) {
        instrument_.reboot();
        reboot_owed_ = false;
    }
    try {
        gadget_->bind(config_.udc);
        plugged_ = true;
        note("plugged in again");
    } catch (const std::system_error &e) {
        // Gone from the bus for good: the program must not end as if it had
        // been stopped.
        failed_ = true;
        failure_ = std::string("cannot plug in again: ") + e.what();
        note(failure_);
    }
}

void UsbtmcDevice::reap() {
    io_->reap([this](const EndpointIo::Completion &done) {
        if (bulk_ && done.owner == period_) bulk_->completed(done);
    });
}

void UsbtmcDevice::handle_event(const ::usb_functionfs_event &event) {
    switch (event.type) {
    case FUNCTIONFS_BIND:
        // Also when plugged back in from outside (the UDC file written).
        plugged_ = true;
        received_total_ = 0;  // counted per plug-in
        if (reboot_owed_) {
            // A reboot asked for while it was being unplugged.
            instrument_.reboot();
            reboot_owed_ = false;
        }
        note("bound");
        break;
    case FUNCTIONFS_UNBIND:
        note("unbound");
        stop_bulk();
        break;
    case FUNCTIONFS_ENABLE:
        // FunctionFS disables the endpoints before every ENABLE (a reset, a
        // SET_CONFIGURATION, ENABLE again while enabled, its DISABLE merged
        // away): what the bulk side held belongs to the host's last session
        // and goes, as a reset drops it in an instrument.
        reap();
        note(bulk_ ? "enabled by the host again: bulk side started afresh" : "enabled by the host");
        control_.reset();
        start_bulk();
        break;
    case FUNCTIONFS_DISABLE:
        note("disabled by the host");
        stop_bulk();
        control_.reset();
        break;
    case FUNCTIONFS_SETUP: {
        tmc::SetupPacket setup;
        setup.request_type = event.u.setup.bRequestType;
        setup.request = event.u.setup.bRequest;
        setup.value = le16toh(event.u.setup.wValue);
        setup.index = le16toh(event.u.setup.wIndex);
        setup.length = le16toh(event.u.setup.wLength);
        handle_setup(setup);
        break;
    }
    default:
        break;  // suspend, resume
    }
}

void UsbtmcDevice::handle_setup(const tmc::SetupPacket &setup) {
    // The answer tells what bulk-in still holds: a transfer the host read
    // just before asking must count as read.
    reap();
    const bool running = bulk_ != nullptr;
    const bool initiate_clear = setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateClear);
    if (initiate_clear && !config_.refuse_clear) {
        clear_done_ = !running;  // nothing to clear without a bulk side
    } else if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateAbortBulkOut)) {
        abort_out_done_ = false;
    } else if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateAbortBulkIn)) {
        abort_in_done_ = false;
    }
    tmc::BulkView view;
    if (!instrument_.errors().empty()) view.status_byte |= 0x04;  // error/event queue not empty
    if (bulk_) bulk_->fill(view);
    view.clear_done = clear_done_;
    view.abort_out_done = abort_out_done_ || !running;
    view.abort_in_done = abort_in_done_ || !running;

    tmc::ControlReply reply = control_.handle(setup, view);
    if (reply.stall) {
        // Reading on an IN request (writing on an OUT one) stalls it.
        if (setup.request_type & USB_DIR_IN) [[maybe_unused]]
            auto n = ::read(ep0_.get(), nullptr, 0);
        else [[maybe_unused]]
            auto n = ::write(ep0_.get(), nullptr, 0);
        note("control request " + std::to_string(setup.request) + " stalled");
        return;
    }
    std::size_t n = std::min<std::size_t>(reply.data.size(), setup.length);
    if (::write(ep0_.get(), reply.data.data(), n) < 0)
        note(std::string("control reply failed: ") + std::strerror(errno));

    // Carried out once answered, before the host can ask how it went.
    switch (reply.action) {
    case tmc::Action::Clear:
        if (!initiate_clear) break;  // still pending: nothing new to do
        note("device clear");
        if (bulk_) bulk_->clear();
        break;
    case tmc::Action::AbortOut:
        if (bulk_) bulk_->abort_out();
        break;
    case tmc::Action::AbortIn:
        if (bulk_) bulk_->abort_in();
        break;
    case tmc::Action::Pulse:
        note("indicator pulse");
        break;
    case tmc::Action::None:
        if (config_.refuse_clear && initiate_clear) note("device clear refused by fault");
        break;
    case tmc::Action::NotifyStatus:
        if (::write(interrupt_in_.get(), reply.notification.data(), reply.notification.size()) < 0) {
            note(std::string("status notification failed: ") + std::strerror(errno));
        }
        break;
    }
}

// A fresh bulk side for the period an ENABLE begins. FunctionFS disables
// the endpoints before it enables them, which ends every request with
// ESHUTDOWN; what completed before that was reaped for the old period
// before this. A read of the old period still out is therefore either one
// so ended whose completion is on its way (the new period then reads
// afresh), or one made after the endpoints came back and before their
// ENABLE was read: it waits on the new endpoints and what it brings is the
// new session's, so the new period adopts it. Nothing else of the old
// period reaches the new one: completions go only to the period whose
// number their request carries.
void UsbtmcDevice::start_bulk() {
    const std::uint64_t previous = period_;
    stop_bulk();
    ++period_;
    const bool reading = io_->adopt_reads(previous, period_);
    std::size_t max_message = config_.max_message
                                  ? config_.max_message
                                  : std::max<std::size_t>(instrument_.config().flash_size, 64u << 20) + (1u << 20);
    std::size_t packet = 512;
    usb_endpoint_descriptor descriptor{};
    if (::ioctl(bulk_out_.get(), FUNCTIONFS_ENDPOINT_DESC, &descriptor) == 0) {
        std::size_t size = le16toh(descriptor.wMaxPacketSize) & 0x7ff;
        if (size > 0 && Bulk::kChunk % size == 0) packet = size;
    }
    bulk_ = std::make_unique<Bulk>(*this, period_, packet, max_message, reading);
}

// Writes of the period still out go nowhere: one made after the endpoints
// came back would otherwise put the old reply before the new session.
// Its reads stay for a following ENABLE to adopt (see start_bulk()).
void UsbtmcDevice::stop_bulk() {
    if (bulk_) {
        bulk_->end();
        bulk_.reset();
        io_->cancel_writes(period_);
    }
    if (reboot_owed_ && !plugged_) {
        instrument_.reboot();
        reboot_owed_ = false;
    }
}

void UsbtmcDevice::link_request(LinkRequest request) noexcept { link_requests_ |= static_cast<unsigned>(request); }

void UsbtmcDevice::apply_link_request() {
    const unsigned requests = std::exchange(link_requests_, 0u);
    auto has = [&](LinkRequest r) { return (requests & static_cast<unsigned>(r)) != 0; };
    if (has(LinkRequest::Reboot)) reboot_owed_ = true;  // also when unplugged already: it still reboots
    if (requests == 0 || !plugged_) return;
    gadget_->unbind();
    plugged_ = false;
    if (has(LinkRequest::Unplug)) {
        // Stays out until plugged back in from outside, even when a reboot
        // or a break came at the same time.
        note("unplugged");
    } else if (has(LinkRequest::Reboot)) {
        note("reboot: unplugged");
        replug_at_ = Clock::now() + config_.reboot_time;
    } else {
        note("unplugged by fault");
        replug_at_ = Clock::now() + config_.reboot_time;
    }
    // The host's DISABLE may come late or not at all once unbound.
    stop_bulk();
}

}  // namespace sim
