#include "sim/usbtmc_bulk.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sim {

namespace tmc = usbtmc;
using namespace ffs_io;

namespace {

// ESHUTDOWN: the endpoints were disabled under the transfer (a reset, a new
// configuration, unplugging); EAGAIN: they are not enabled again yet. The
// host's ENABLE that follows starts the bulk side afresh.
bool endpoints_gone(int error) { return error == ESHUTDOWN || error == EAGAIN; }

std::uint32_t saturate(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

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
