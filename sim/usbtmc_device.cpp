#include "sim/usbtmc_device.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sim/ffs_descriptors.h"
#include "sim/usbtmc_bulk.h"

namespace sim {

namespace tmc = usbtmc;
using Clock = std::chrono::steady_clock;
using namespace ffs_io;

namespace {

extern "C" void on_kick(int) {}

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_endpoint(const std::filesystem::path &path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) throw_errno("open " + path.string());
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
      trace_(trace) {
    control_.refuse_clear(config_.refuse_clear);
    stop_event_ = make_eventfd();
    link_event_ = make_eventfd();
    bulk_wake_ = make_eventfd();
    bulk_exited_ = make_eventfd();
}

UsbtmcDevice::~UsbtmcDevice() {
    if (gadget_) gadget_->unbind();
    stop_bulk();
    interrupt_in_.reset();
    bulk_in_.reset();
    bulk_out_.reset();
    ep0_.reset();
    gadget_.reset();
}

void UsbtmcDevice::note(std::string_view text) {
    if (trace_) trace_->line(text);
}

void UsbtmcDevice::request_stop() noexcept { signal_event(stop_event_.get()); }

void UsbtmcDevice::start() {
    struct sigaction action {};
    action.sa_handler = on_kick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked endpoint I/O must return
    if (::sigaction(kKickSignal, &action, nullptr) != 0) throw_errno("sigaction");

    gadget_ = std::make_unique<ConfigfsGadget>(config_.gadget);
    const auto &folder = gadget_->function_folder();
    ep0_ = open_endpoint(folder / "ep0", O_RDWR);
    write_all(ep0_.get(), ffs::descriptors(), "FunctionFS descriptors");
    write_all(ep0_.get(), ffs::strings("USBTMC USB488 " + config_.gadget.product), "FunctionFS strings");
    // Not waiting for the interface to be enabled (O_NONBLOCK): a call made
    // while it is not fails with EAGAIN instead of blocking.
    bulk_out_ = open_endpoint(folder / "ep1", O_RDWR | O_NONBLOCK);  // writing halts it
    bulk_in_ = open_endpoint(folder / "ep2", O_RDWR | O_NONBLOCK);
    interrupt_in_ = open_endpoint(folder / "ep3", O_RDWR | O_NONBLOCK);
    gadget_->bind(config_.udc);
    plugged_ = true;
    note("plugged into " + config_.udc + " as " + config_.gadget.name);
}

void UsbtmcDevice::run() {
    bool stopping = false;
    while (!stopping) {
        int timeout = -1;
        if (replug_at_) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*replug_at_ - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        std::array<pollfd, 3> fds{
            {{stop_event_.get(), POLLIN, 0}, {ep0_.get(), POLLIN, 0}, {link_event_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (fds[0].revents) stopping = true;
        if (fds[2].revents) {
            drain_event(link_event_.get());
            apply_link_request();
        }
        if (fds[1].revents & POLLIN) {
            std::array<usb_functionfs_event, 4> events{};
            ssize_t n = ::read(ep0_.get(), events.data(), sizeof events);
            if (n < 0 && errno != EINTR && errno != EAGAIN) throw_errno("read ep0");
            for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(usb_functionfs_event)); ++i) {
                handle_event(events[static_cast<std::size_t>(i)]);
            }
        }
        if (replug_at_ && Clock::now() >= *replug_at_ && !bulk_thread_.joinable()) {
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
                // Gone from the bus for good: the program must not end as
                // if it had been stopped.
                if (!failed_.exchange(true)) failure_ = std::string("cannot plug in again: ") + e.what();
                note(failure_);
                break;
            }
        }
    }
    gadget_->unbind();
    plugged_ = false;
    stop_bulk();
    note("unplugged: stopped");
    if (failed_) throw std::runtime_error(failure_);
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
        if (bulk_thread_.joinable()) {
            note("enabled by the host again: bulk side started afresh");
            stop_bulk();
        } else {
            note("enabled by the host");
        }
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
    const bool running = bulk_thread_.joinable();
    if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateClear) && !config_.refuse_clear) {
        clear_done_ = !running;  // nothing to clear without a bulk side
        clear_request_ = running;
    } else if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateAbortBulkOut)) {
        abort_out_done_ = false;
    } else if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateAbortBulkIn)) {
        abort_in_done_ = false;
    }
    tmc::BulkView view;
    if (int tag = out_tag_; tag >= 0) view.out_tag = static_cast<std::uint8_t>(tag);
    if (int tag = request_tag_; tag >= 0)
        view.in_tag = static_cast<std::uint8_t>(tag);
    else if (int sending = sending_tag_; sending >= 0)
        view.in_tag = static_cast<std::uint8_t>(sending);
    view.in_endpoint_busy = in_endpoint_busy_;
    view.out_received = out_received_;
    view.in_sent = in_sent_;
    view.status_byte = static_cast<std::uint8_t>(status_byte_ | (reply_outgoing_ ? 0x10 : 0));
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

    switch (reply.action) {
    case tmc::Action::Clear:
        if (setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateClear)) note("device clear");
        kick_bulk();
        break;
    case tmc::Action::AbortOut:
        abort_out_request_ = true;
        kick_bulk();
        break;
    case tmc::Action::AbortIn:
        abort_in_request_ = true;
        kick_bulk();
        break;
    case tmc::Action::Pulse:
        note("indicator pulse");
        break;
    case tmc::Action::None:
        if (config_.refuse_clear && setup.request == static_cast<std::uint8_t>(tmc::Request::InitiateClear)) {
            note("device clear refused by fault");
        }
        break;
    case tmc::Action::NotifyStatus:
        if (::write(interrupt_in_.get(), reply.notification.data(), reply.notification.size()) < 0) {
            note(std::string("status notification failed: ") + std::strerror(errno));
        }
        break;
    }
}

void UsbtmcDevice::kick_bulk() noexcept {
    signal_event(bulk_wake_.get());
    if (bulk_thread_.joinable()) ::pthread_kill(bulk_thread_.native_handle(), kKickSignal);
}

// An exception must not end the process with the gadget bound (the next
// start would find it): the control thread stops, unplugs and reports it.
void UsbtmcDevice::bulk_failed(const char *what) noexcept {
    if (failed_.exchange(true)) return;
    try {
        failure_ = std::string("bulk endpoints failed: ") + what;
        note(failure_);
    } catch (...) {
    }
    signal_event(stop_event_.get());
}

void UsbtmcDevice::start_bulk() {
    if (bulk_thread_.joinable()) return;
    bulk_stop_ = false;
    clear_request_ = abort_out_request_ = abort_in_request_ = false;
    out_tag_ = request_tag_ = sending_tag_ = -1;
    in_endpoint_busy_ = false;
    drain_event(bulk_exited_.get());
    drain_event(bulk_wake_.get());
    bulk_thread_ = std::thread([this] {
        // Only the control thread takes the stop signals.
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
        try {
            std::size_t max_message =
                config_.max_message ? config_.max_message
                                    : std::max<std::size_t>(instrument_.config().flash_size, 64u << 20) + (1u << 20);
            std::size_t packet = 512;
            usb_endpoint_descriptor descriptor{};
            if (::ioctl(bulk_out_.get(), FUNCTIONFS_ENDPOINT_DESC, &descriptor) == 0) {
                std::size_t size = le16toh(descriptor.wMaxPacketSize) & 0x7ff;
                if (size > 0 && kChunk % size == 0) packet = size;
            }
            Bulk bulk(*this, instrument_, packet, max_message);
            bulk.serve();
        } catch (const std::exception &e) {
            bulk_failed(e.what());
        } catch (...) {
            bulk_failed("unknown exception");
        }
        signal_event(bulk_exited_.get());
    });
}

void UsbtmcDevice::stop_bulk() {
    if (!bulk_thread_.joinable()) return;
    bulk_stop_ = true;
    // The thread may be just about to block when a signal comes: repeat it
    // until the thread says it has ended.
    for (;;) {
        kick_bulk();
        pollfd fd{bulk_exited_.get(), POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0) break;
    }
    bulk_thread_.join();
    out_tag_ = request_tag_ = sending_tag_ = -1;
    in_endpoint_busy_ = false;
    if (reboot_owed_ && !plugged_) {
        instrument_.reboot();
        reboot_owed_ = false;
    }
}

void UsbtmcDevice::link_request(LinkRequest request) noexcept {
    link_request_.fetch_or(static_cast<unsigned>(request));
    signal_event(link_event_.get());
}

void UsbtmcDevice::apply_link_request() {
    const unsigned requests = link_request_.exchange(0);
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
