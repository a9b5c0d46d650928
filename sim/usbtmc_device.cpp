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
#include "sim/reply_session.h"
#include "sim/usbtmc_assembler.h"

namespace sim {

namespace tmc = usbtmc;
using Clock = std::chrono::steady_clock;

namespace {

// Interrupts a thread blocked in endpoint I/O: FunctionFS then dequeues
// the request and the call fails with EINTR.
constexpr int kKickSignal = SIGUSR2;
extern "C" void on_kick(int) {}

constexpr std::size_t kChunk = 64 * 1024;  // per endpoint read or write; a multiple of every packet size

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

UniqueFd make_eventfd() {
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) throw_errno("eventfd");
    return fd;
}

void signal_event(int fd) noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drain_event(int fd) noexcept {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

// ESHUTDOWN: the endpoints were disabled under the transfer (a reset, a new
// configuration, unplugging); EAGAIN: they are not enabled again yet. The
// host's ENABLE that follows starts the bulk side afresh.
bool endpoints_gone(int error) { return error == ESHUTDOWN || error == EAGAIN; }

std::uint32_t saturate(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

// The bulk endpoints for one enabled period: the message coming in, the
// reply going out and the in-request waiting for it.
struct UsbtmcDevice::Bulk {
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
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kChunk);
    tmc::MessageAssembler input;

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
    UniqueFd writer_wake = make_eventfd();
    UniqueFd writer_idle = make_eventfd();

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
    void take_request(const tmc::BulkOutHeader &header);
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

// ---- bulk side ----

void UsbtmcDevice::Bulk::serve() {
    device.note("bulk endpoints up, packets of " + std::to_string(max_packet) + " bytes");
    publish_status();
    writer = std::thread([this] {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
        try {
            write_loop();
        } catch (const std::exception &e) {
            device.bulk_failed(e.what());
        } catch (...) {
            device.bulk_failed("unknown exception");
        }
        std::lock_guard guard(lock);
        slot = Slot::Idle;
    });
    // The writer is joined whatever ends the loop. It may be just about to
    // block in a write when the signal comes: repeat it while it writes.
    struct JoinWriter {
        Bulk &bulk;
        ~JoinWriter() {
            bulk.writer_stop = true;
            for (;;) {
                bulk.kick_writer();
                {
                    std::lock_guard guard(bulk.lock);
                    if (bulk.slot != Slot::Writing) break;
                }
                pollfd fd{bulk.writer_idle.get(), POLLIN, 0};
                ::poll(&fd, 1, 20);
            }
            bulk.writer.join();
        }
    } join_writer{*this};
    while (!ended && !device.bulk_stop_ && !device.failed_) {
        take_flags();
        if (ended || device.bulk_stop_) break;
        if (session.requested() && session.has_reply()) {
            send_reply();
            continue;
        }
        if (Clock::now() < session.input_free_at()) {
            wait_until(session.input_free_at());
            continue;
        }
        receive();
    }
    // What a reset, re-configuration or unplugging takes with it.
    if (input.message_in_progress() || input.transfer_tag())
        device.note("bulk side ends: a message half received dropped");
    if (session.has_reply()) device.note("bulk side ends: a reply not read dropped");
}

void UsbtmcDevice::Bulk::kick_writer() noexcept {
    signal_event(writer_wake.get());
    ::pthread_kill(writer.native_handle(), kKickSignal);
}

// Hands a transfer to the writer, which must be idle.
void UsbtmcDevice::Bulk::queue(InTransfer t) {
    {
        std::lock_guard guard(lock);
        outgoing = std::move(t);
        cancel = cancel_short_owed = false;
        slot = Slot::Queued;
    }
    signal_event(writer_wake.get());
}

// A clear or an abort: what has not gone into the endpoint yet is dropped;
// a transfer already started ends after the piece in the endpoint (which
// the host must read out), with a short packet when that piece is not one.
// After an abort the host reads until a short packet even if nothing was
// under way, so then one is owed.
void UsbtmcDevice::Bulk::cancel_in(bool short_packet_owed) {
    bool lone_packet = false;
    {
        std::lock_guard guard(lock);
        if (slot == Slot::Writing) {
            cancel = true;
            cancel_short_owed = short_packet_owed;
        } else {
            if (slot == Slot::Queued) outgoing = {};
            slot = Slot::Idle;
            lone_packet = short_packet_owed;
        }
    }
    signal_event(writer_wake.get());  // a writer waiting for the due time
    device.sending_tag_ = -1;
    device.reply_outgoing_ = false;
    if (lone_packet) {
        InTransfer t;
        t.zero_length_packet = true;
        t.due = Clock::now();
        queue(std::move(t));
    }
}

bool UsbtmcDevice::Bulk::cancelled() {
    std::lock_guard guard(lock);
    return cancel;
}

// False when a clear, an abort or the end came first.
bool UsbtmcDevice::Bulk::wait_writer_idle() {
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (slot == Slot::Idle) return true;
        }
        if (ended || device.bulk_stop_ || device.clear_request_ || device.abort_in_request_) return false;
        std::array<pollfd, 2> fds{{{writer_idle.get(), POLLIN, 0}, {device.bulk_wake_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) > 0) {
            if (fds[0].revents) drain_event(writer_idle.get());
            if (fds[1].revents) drain_event(device.bulk_wake_.get());
        }
    }
}

void UsbtmcDevice::Bulk::write_loop() {
    while (!writer_stop) {
        pollfd wake{writer_wake.get(), POLLIN, 0};
        if (::poll(&wake, 1, -1) > 0) drain_event(writer_wake.get());
        {
            std::lock_guard guard(lock);
            if (slot != Slot::Queued) continue;
            slot = Slot::Writing;
        }
        write_transfer(outgoing);
        {
            // Before the slot is free: the bulk thread sets these anew for the next transfer.
            std::lock_guard guard(lock);
            device.sending_tag_ = -1;
            device.reply_outgoing_ = false;
            outgoing = {};
            cancel = cancel_short_owed = false;
            slot = Slot::Idle;
        }
        signal_event(writer_idle.get());
    }
}

void UsbtmcDevice::Bulk::write_transfer(InTransfer &t) {
    // Held back until due (reply delay, pacing); bulk-out goes on meanwhile.
    pollfd wake{writer_wake.get(), POLLIN, 0};
    const bool held = Clock::now() < t.due;
    while (Clock::now() < t.due && !writer_stop && !cancelled()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.due - Clock::now()).count();
        if (::poll(&wake, 1, static_cast<int>(std::min<long long>(ms, 60000))) > 0) drain_event(writer_wake.get());
    }
    bool ok = !writer_stop;
    if (ok && held && !t.bytes.empty() && !cancelled())
        device.note("bulk-in: a held-back transfer goes into the endpoint");
    bool started = false;
    bool open_ended = false;  // the last piece out ended on a packet boundary
    std::size_t sent = 0;
    // Pieces of whole packets but the last.
    while (ok && sent < t.bytes.size() && !cancelled()) {
        std::size_t piece = std::min(kChunk, t.bytes.size() - sent);
        ok = write_in(t.bytes.data() + sent, piece);
        started = true;
        if (!ok) break;
        sent += piece;
        open_ended = piece % max_packet == 0;
        device.in_sent_ = saturate(std::min(t.payload, sent > tmc::kHeaderSize ? sent - tmc::kHeaderSize : 0));
    }
    const bool whole = ok && sent == t.bytes.size() && !(t.bytes.empty() && cancelled());
    bool end_packet = false;
    if (whole) {
        end_packet = t.zero_length_packet;
    } else if (ok) {
        std::lock_guard guard(lock);
        end_packet = started ? open_ended : cancel_short_owed;
    }
    if (end_packet) ok = write_in(nullptr, 0);
    device.in_endpoint_busy_ = false;
    if (ok && whole && t.after != LinkRequest::None) device.link_request(t.after);
}

void UsbtmcDevice::Bulk::take_flags() {
    if (device.clear_request_.exchange(false)) {
        cancel_in(false);
        reset_input();
        // A reply's hang-up goes with it: the USB link stays.
        session.clear();
        forget_request();
        publish_status();
        device.clear_done_ = true;
        device.note("cleared");
    }
    if (device.abort_out_request_.exchange(false)) {
        reset_input();
        device.abort_out_done_ = true;
        device.note("bulk-out transfer aborted");
    }
    if (device.abort_in_request_.exchange(false)) {
        cancel_in(true);
        session.drop_reply();
        forget_request();
        publish_status();
        device.abort_in_done_ = true;
        device.note("bulk-in transfer aborted");
    }
}

// False when woken early (a clear, an abort, the end).
bool UsbtmcDevice::Bulk::wait_until(Clock::time_point when) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    if (ms <= 0) return true;
    pollfd fd{device.bulk_wake_.get(), POLLIN, 0};
    int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 60000)));
    if (n > 0) drain_event(device.bulk_wake_.get());
    return n == 0;
}

void UsbtmcDevice::Bulk::reset_input() {
    input.reset();
    device.out_tag_ = -1;
    device.out_received_ = 0;
}

void UsbtmcDevice::Bulk::forget_request() {
    session.forget_request();
    request_tag.reset();
    device.request_tag_ = -1;
}

void UsbtmcDevice::Bulk::publish_status() {
    std::uint8_t stb = 0;
    if (!instrument.errors().empty()) stb |= 0x04;  // error/event queue not empty
    if (session.has_reply()) stb |= 0x10;           // message available (also while on its way out)
    device.status_byte_ = stb;
}

void UsbtmcDevice::Bulk::halt_bulk_out(std::string_view why) {
    device.note("bulk-out halted: " + std::string(why));
    reset_input();
    // Writing on an OUT endpoint halts it; the host must clear the halt.
    [[maybe_unused]] auto n = ::write(device.bulk_out_.get(), buffer.data(), 0);
}

// Reading on an IN endpoint halts it (FunctionFS answers EBADMSG). The UDC
// takes the host's CLEAR_FEATURE(ENDPOINT_HALT) itself; what is written
// afterwards goes out once the host has cleared it.
void UsbtmcDevice::Bulk::halt_bulk_in() {
    ssize_t n = ::read(device.bulk_in_.get(), buffer.data(), 0);
    if (n < 0 && errno != EBADMSG)
        device.note(std::string("halting bulk-in failed: ") + std::strerror(errno));
    else
        device.note("bulk-in halted, as asked");
}

void UsbtmcDevice::Bulk::receive() {
    ssize_t n = ::read(device.bulk_out_.get(), buffer.data(), input.next_read(kChunk));
    if (n < 0) {
        if (errno == EINTR) return;  // a clear, an abort or the end: see the flags
        device.note(endpoints_gone(errno) ? std::string("bulk-out: endpoints disabled by the host")
                                          : std::string("bulk-out ended: ") + std::strerror(errno));
        ended = true;
        return;
    }
    const tmc::Received got = input.take(std::span(buffer.data(), static_cast<std::size_t>(n)));
    auto tag = input.transfer_tag();
    device.out_tag_ = tag ? *tag : -1;
    device.out_received_ = input.transfer_received();
    if (got.message_started) {
        // A dropped reply's hang-up goes with it: the USB link stays.
        session.begin_message();
        forget_request();
        publish_status();
    }
    count_received(got.payload);
    if (got.transfer_ended) session.paced_input(got.transfer_ended, Clock::now());
    switch (got.kind) {
    case tmc::Received::Kind::None:
        break;
    case tmc::Received::Kind::Message:
        message_complete(input.take_message());
        break;
    case tmc::Received::Kind::TooLong:
        session.message_too_long(max_message);
        publish_status();
        break;
    case tmc::Received::Kind::InRequest:
        take_request(got.header);
        break;
    case tmc::Received::Kind::Refused:
        halt_bulk_out(got.refusal);
        break;
    }
}

void UsbtmcDevice::Bulk::count_received(std::size_t n) {
    if (n == 0) return;
    std::uint64_t total = device.received_total_ += n;
    if (device.config_.unplug_after && total >= *device.config_.unplug_after &&
        total - n < *device.config_.unplug_after) {
        device.note("unplugging after " + std::to_string(total) + " bytes received, as asked");
        device.link_request(LinkRequest::Unplug);
    }
}

void UsbtmcDevice::Bulk::take_request(const tmc::BulkOutHeader &header) {
    if (header.transfer_size == 0) {
        device.note("in-request for 0 bytes ignored");
        return;
    }
    request_tag = header.tag;
    device.request_tag_ = header.tag;
    device.in_sent_ = 0;
    // The device's own transfer limit makes shorter pieces, as a smaller
    // request would.
    const auto max_transfer = device.config_.max_transfer;
    session.request(max_transfer > 0 ? std::min<std::size_t>(header.transfer_size, max_transfer)
                                     : header.transfer_size);
    publish_status();  // -420 when no reply is coming
}

void UsbtmcDevice::Bulk::message_complete(std::vector<std::uint8_t> message) {
    const auto effect = session.execute(message, Clock::now());
    if (effect.reboot) {
        // As in an instrument, and as on the socket and the LAN, the reboot
        // comes once the command has run, not once its message's reply was
        // read: a reply of the same message goes unread with the restart.
        session.drop_reply();
        device.link_request(LinkRequest::Reboot);
    } else if (effect.close) {
        device.link_request(LinkRequest::Break);
    }
    publish_status();
}

// One DEV_DEP_MSG_IN: as much of the reply as the host asked for (and the
// device sends at once), handed to the writer.
void UsbtmcDevice::Bulk::send_reply() {
    if (!wait_writer_idle()) return;  // cleared, aborted or gone: the flags say which
    const std::uint8_t asked_tag = *request_tag;
    const std::uint64_t exchange = ++device.in_transfers_;
    const auto &config = device.config_;
    const auto fault = in_transfer_fault(config.faults, exchange, asked_tag, device.last_request_tag_);
    if (fault.stall) {
        forget_request();
        halt_bulk_in();
        return;
    }
    const std::uint8_t tag = fault.tag.value_or(asked_tag);
    if (fault.tag) {
        device.note("reply " + std::to_string(exchange) + " goes out late with bTag " + std::to_string(tag) +
                    " for request " + std::to_string(asked_tag) + ", as asked");
    }
    device.last_request_tag_ = asked_tag;

    // The piece is taken now as it is once the reply is ready and the writer
    // holds it back until then: bulk-out is read meanwhile, as a device
    // with a FIFO each way does. A late reply holds back what follows it.
    const auto now = Clock::now();
    const auto ready = std::max(now, session.ready_at().value_or(now));
    auto piece = session.take(ready);
    if (!piece) return;
    const std::size_t n = piece->length;
    InTransfer t;
    const std::size_t total = tmc::transfer_length(n);
    t.bytes.assign(total, 0);
    auto head = tmc::encode_dev_dep_msg_in(tag, static_cast<std::uint32_t>(n), piece->end);
    std::memcpy(t.bytes.data(), head.data(), head.size());
    if (n > 0) std::memcpy(t.bytes.data() + tmc::kHeaderSize, piece->bytes().data(), n);
    session.release(piece->data);
    t.payload = n;
    t.zero_length_packet = tmc::needs_zero_length_packet(n, max_packet);
    t.due = session.paced_output(total, now, ready + fault.delay);
    if (piece->cut || piece->hang_up) t.after = LinkRequest::Break;
    device.in_sent_ = 0;
    device.reply_outgoing_ = true;
    device.sending_tag_ = asked_tag;
    forget_request();
    queue(std::move(t));
    publish_status();
}

bool UsbtmcDevice::Bulk::write_in(const std::uint8_t *data, std::size_t n) {
    device.in_endpoint_busy_ = true;
    for (;;) {
        ssize_t done = ::write(device.bulk_in_.get(), data, n);
        if (done >= 0) return true;
        if (errno == EINTR) {
            if (writer_stop) return false;
            continue;  // a kick meant for another moment: the piece was dequeued, send it again
        }
        if (!endpoints_gone(errno)) {
            device.note(std::string("bulk-in ended: ") + std::strerror(errno));
            return false;
        }
        device.note("bulk-in: endpoints disabled by the host");
        ended = true;
        signal_event(device.bulk_wake_.get());  // the bulk thread may wait for a time, not for I/O
        return false;
    }
}

}  // namespace sim
