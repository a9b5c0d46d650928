#include "sim/usbtmc_bulk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace tmc = usbtmc;

namespace {

// ESHUTDOWN: the endpoints were disabled under the request (a reset, a new
// configuration, unplugging); EAGAIN: they are not enabled again yet. The
// host's ENABLE that follows starts the bulk side afresh.
bool endpoints_gone(long result) { return result == -ESHUTDOWN || result == -EAGAIN; }

std::uint32_t saturate(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

std::string error_text(long result) { return std::strerror(static_cast<int>(-result)); }

}  // namespace

UsbtmcDevice::Bulk::Bulk(UsbtmcDevice &owner, std::uint64_t period, std::size_t packet, std::size_t longest,
                         bool reading)
    : device_(owner),
      instrument_(owner.instrument_),
      period_(period),
      max_packet_(packet),
      max_message_(longest),
      input_(longest, packet),
      session_(owner.instrument_, [&owner](std::string_view text) { owner.note(text); }),
      reading_(reading) {
    device_.note("bulk endpoints up, packets of " + std::to_string(max_packet_) + " bytes");
}

void UsbtmcDevice::Bulk::end() {
    if (input_.message_in_progress() || input_.transfer_tag())
        device_.note("bulk side ends: a message half received dropped");
    if (session_.has_reply()) device_.note("bulk side ends: a reply not read dropped");
}

std::optional<UsbtmcDevice::Bulk::Clock::time_point> UsbtmcDevice::Bulk::deadline() const {
    if (ended_) return std::nullopt;
    std::optional<Clock::time_point> at;
    if (slot_ == Slot::Held) at = outgoing_.due;
    if (!reading_ && (!at || session_.input_free_at() < *at)) at = session_.input_free_at();
    return at;
}

void UsbtmcDevice::Bulk::pump(Clock::time_point now) {
    if (ended_) return;
    if (slot_ == Slot::Held && now >= outgoing_.due) start_writing();
    if (slot_ == Slot::Idle && session_.requested() && session_.has_reply()) send_reply(now);
    // Bulk-out is read meanwhile, as a device with a FIFO each way does;
    // input pacing holds the next read back.
    if (!reading_ && !ended_ && now >= session_.input_free_at()) {
        reading_ = true;
        device_.io_->read(device_.bulk_out_.get(), input_.next_read(kChunk), period_);
    }
}

void UsbtmcDevice::Bulk::completed(const EndpointIo::Completion &done) {
    if (done.read)
        read_done(done);
    else
        write_done(done.result);
}

// Hands a transfer to bulk-in, which must be idle.
void UsbtmcDevice::Bulk::queue(InTransfer t) {
    outgoing_ = std::move(t);
    cancel_ = cancel_short_owed_ = false;
    slot_ = Slot::Held;
    if (Clock::now() >= outgoing_.due) start_writing();
}

// A clear or an abort: what has not gone into the endpoint yet is dropped;
// a transfer already started ends after the piece in the endpoint (which
// the host must read out), with a short packet when that piece is not one.
// After an abort the host reads until a short packet even if nothing was
// under way, so then one is owed.
void UsbtmcDevice::Bulk::cancel_in(bool short_packet_owed) {
    sending_tag_ = -1;
    if (slot_ == Slot::Writing) {
        cancel_ = true;
        cancel_short_owed_ = short_packet_owed;
        return;
    }
    slot_ = Slot::Idle;
    outgoing_ = {};
    if (short_packet_owed) {
        InTransfer t;
        t.zero_length_packet = true;
        t.due = Clock::now();
        queue(std::move(t));
    }
}

void UsbtmcDevice::Bulk::start_writing() {
    slot_ = Slot::Writing;
    if (outgoing_.held && transfer_size() > 0) device_.note("bulk-in: a held-back transfer goes into the endpoint");
    started_ = open_ended_ = end_packet_out_ = whole_ = false;
    sent_ = 0;
    write_next();
}

// Pieces of whole packets but the last; then the end.
void UsbtmcDevice::Bulk::write_next() {
    const std::size_t size = transfer_size();
    if (cancel_ || sent_ == size) {
        finish_transfer(sent_ == size && !(size == 0 && cancel_));
        return;
    }
    piece_ = std::min(kChunk, size - sent_);
    started_ = true;
    in_endpoint_busy_ = true;
    device_.io_->write(device_.bulk_in_.get(), outgoing_.bytes, sent_, piece_, period_);
}

void UsbtmcDevice::Bulk::finish_transfer(bool whole) {
    const bool end_packet = whole ? outgoing_.zero_length_packet : started_ ? open_ended_ : cancel_short_owed_;
    if (end_packet) {
        end_packet_out_ = true;
        whole_ = whole;
        in_endpoint_busy_ = true;
        device_.io_->write(device_.bulk_in_.get(), nullptr, 0, 0, period_);
        return;
    }
    close_transfer(whole);
}

void UsbtmcDevice::Bulk::close_transfer(bool whole) {
    in_endpoint_busy_ = false;
    const LinkRequest after = outgoing_.after;
    sending_tag_ = -1;
    outgoing_ = {};
    cancel_ = cancel_short_owed_ = false;
    slot_ = Slot::Idle;
    if (whole && after != LinkRequest::None) device_.link_request(after);
}

void UsbtmcDevice::Bulk::write_done(long result) {
    if (slot_ != Slot::Writing) return;
    if (result < 0) {
        in_failed(result);
        end_packet_out_ = false;
        close_transfer(false);
        return;
    }
    if (end_packet_out_) {
        end_packet_out_ = false;
        close_transfer(whole_);
        return;
    }
    sent_ += piece_;
    open_ended_ = piece_ % max_packet_ == 0;
    in_sent_ = saturate(std::min(outgoing_.payload, sent_ > tmc::kHeaderSize ? sent_ - tmc::kHeaderSize : 0));
    write_next();
}

void UsbtmcDevice::Bulk::in_failed(long result) {
    if (!endpoints_gone(result)) {
        device_.note("bulk-in ended: " + error_text(result));
        return;
    }
    device_.note("bulk-in: endpoints disabled by the host");
    ended_ = true;
}

void UsbtmcDevice::Bulk::clear() {
    cancel_in(false);
    drop_read();
    reset_input();
    // A reply's hang-up goes with it: the USB link stays.
    session_.clear();
    forget_request();
    device_.clear_done_ = true;
    device_.note("cleared");
}

void UsbtmcDevice::Bulk::abort_out() {
    drop_read();
    reset_input();
    device_.abort_out_done_ = true;
    device_.note("bulk-out transfer aborted");
}

void UsbtmcDevice::Bulk::abort_in() {
    cancel_in(true);
    session_.drop_reply();
    forget_request();
    device_.abort_in_done_ = true;
    device_.note("bulk-in transfer aborted");
}

// Packets of the dropped transfer may wait in the read under way: it is
// dequeued, and what it brings goes nowhere. The next read starts clean.
void UsbtmcDevice::Bulk::drop_read() {
    if (!reading_) return;
    device_.io_->cancel_reads(period_);
    reading_ = false;
}

void UsbtmcDevice::Bulk::fill(tmc::BulkView &view) const {
    if (auto tag = input_.transfer_tag()) view.out_tag = *tag;
    view.out_received = input_.transfer_received();
    if (request_tag_)
        view.in_tag = *request_tag_;
    else if (sending_tag_ >= 0)
        view.in_tag = static_cast<std::uint8_t>(sending_tag_);
    view.in_sent = in_sent_;
    view.in_endpoint_busy = in_endpoint_busy_;
    // Message available also while the reply is on its way out.
    if (session_.has_reply() || sending_tag_ >= 0) view.status_byte |= 0x10;
}

void UsbtmcDevice::Bulk::reset_input() { input_.reset(); }

void UsbtmcDevice::Bulk::forget_request() {
    session_.forget_request();
    request_tag_.reset();
}

void UsbtmcDevice::Bulk::halt_bulk_out(std::string_view why) {
    device_.note("bulk-out halted: " + std::string(why));
    reset_input();
    // Writing on an OUT endpoint halts it; the host must clear the halt.
    std::uint8_t none = 0;
    [[maybe_unused]] auto n = ::write(device_.bulk_out_.get(), &none, 0);
}

// Reading on an IN endpoint halts it (FunctionFS answers EBADMSG). The UDC
// takes the host's CLEAR_FEATURE(ENDPOINT_HALT) itself; what is written
// afterwards goes out once the host has cleared it. Only while no write is
// queued: a UDC refuses to halt an IN endpoint with requests on it.
void UsbtmcDevice::Bulk::halt_bulk_in() {
    std::uint8_t none = 0;
    ssize_t n = ::read(device_.bulk_in_.get(), &none, 0);
    if (n < 0 && errno != EBADMSG)
        device_.note(std::string("halting bulk-in failed: ") + std::strerror(errno));
    else
        device_.note("bulk-in halted, as asked");
}

void UsbtmcDevice::Bulk::read_done(const EndpointIo::Completion &done) {
    reading_ = false;
    if (done.result < 0) {
        // An earlier period's read ended by the endpoints' disabling before
        // this ENABLE: this period reads afresh.
        if (done.adopted && endpoints_gone(done.result)) return;
        device_.note(endpoints_gone(done.result) ? std::string("bulk-out: endpoints disabled by the host")
                                                 : "bulk-out ended: " + error_text(done.result));
        ended_ = true;
        return;
    }
    const tmc::Received got = input_.take(done.data);
    if (got.message_started) {
        // A dropped reply's hang-up goes with it: the USB link stays.
        session_.begin_message();
        forget_request();
    }
    count_received(got.payload);
    if (got.transfer_ended) session_.paced_input(got.transfer_ended, Clock::now());
    switch (got.kind) {
    case tmc::Received::Kind::None:
        break;
    case tmc::Received::Kind::Message:
        message_complete(input_.take_message());
        break;
    case tmc::Received::Kind::TooLong:
        session_.message_too_long(max_message_);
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
    const auto limit = device_.config_.unplug_after;
    std::uint64_t total = device_.received_total_ += n;
    if (limit && total >= *limit && total - n < *limit) {
        device_.note("unplugging after " + std::to_string(total) + " bytes received, as asked");
        device_.link_request(LinkRequest::Unplug);
    }
}

void UsbtmcDevice::Bulk::take_request(const tmc::BulkOutHeader &header) {
    if (header.transfer_size == 0) {
        device_.note("in-request for 0 bytes ignored");
        return;
    }
    request_tag_ = header.tag;
    in_sent_ = 0;
    // The device's own transfer limit makes shorter pieces, as a smaller
    // request would.
    const auto max_transfer = device_.config_.max_transfer;
    session_.request(max_transfer > 0 ? std::min<std::size_t>(header.transfer_size, max_transfer)
                                      : header.transfer_size);  // -420 when no reply is coming
}

void UsbtmcDevice::Bulk::message_complete(std::vector<std::uint8_t> message) {
    const auto effect = session_.execute(message, Clock::now());
    if (effect.reboot) {
        // As in an instrument, and as on the socket and the LAN, the reboot
        // comes once the command has run, not once its message's reply was
        // read: a reply of the same message goes unread with the restart.
        session_.drop_reply();
        device_.link_request(LinkRequest::Reboot);
    } else if (effect.close) {
        device_.link_request(LinkRequest::Break);
    }
}

// One DEV_DEP_MSG_IN: as much of the reply as the host asked for (and the
// device sends at once), taken now as it is once the reply is ready and
// held back until then. A late reply holds back what follows it.
void UsbtmcDevice::Bulk::send_reply(Clock::time_point now) {
    const std::uint8_t asked_tag = *request_tag_;
    const std::uint64_t exchange = ++device_.in_transfers_;
    const auto &config = device_.config_;
    const auto fault = in_transfer_fault(config.faults, exchange, asked_tag, device_.last_request_tag_);
    if (fault.stall) {
        forget_request();
        halt_bulk_in();
        return;
    }
    const std::uint8_t tag = fault.tag.value_or(asked_tag);
    if (fault.tag) {
        device_.note("reply " + std::to_string(exchange) + " goes out late with bTag " + std::to_string(tag) +
                     " for request " + std::to_string(asked_tag) + ", as asked");
    }
    device_.last_request_tag_ = asked_tag;

    const auto ready = std::max(now, session_.ready_at().value_or(now));
    auto piece = session_.take(ready);
    if (!piece) return;
    const std::size_t n = piece->length;
    const std::size_t total = tmc::transfer_length(n);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(total, 0);
    auto head = tmc::encode_dev_dep_msg_in(tag, static_cast<std::uint32_t>(n), piece->end);
    std::memcpy(bytes->data(), head.data(), head.size());
    if (n > 0) std::memcpy(bytes->data() + tmc::kHeaderSize, piece->bytes().data(), n);
    session_.release(piece->data);
    InTransfer t;
    t.bytes = std::move(bytes);
    t.payload = n;
    t.zero_length_packet = tmc::needs_zero_length_packet(n, max_packet_);
    t.due = session_.paced_output(total, now, ready + fault.delay);
    t.held = now < t.due;
    if (piece->cut || piece->hang_up) t.after = LinkRequest::Break;
    in_sent_ = 0;
    sending_tag_ = asked_tag;
    forget_request();
    queue(std::move(t));
}

}  // namespace sim
