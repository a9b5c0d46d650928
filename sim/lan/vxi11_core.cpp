/*
 * Answers the calls of VXI-11's core and abort channels for one instrument, with no sockets or
 * clock of its own: records and the time come in, answers go out. call() parses a record and runs
 * it; a call that must wait for the lock or for reply data stays in pending_, one per channel, and
 * poll() runs it again from the top until it answers. Links, the single lock and the waiting calls
 * are shared state, so abort_call() can end a waiting call, whose own answer then leaves through
 * the next poll().
 */
#include "sim/lan/vxi11_core.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "oncrpc/rpc_message.h"
#include "oncrpc/xdr.h"

namespace sim::lan {

namespace {

using oncrpc::AcceptStat;
using oncrpc::XdrReader;
using oncrpc::XdrWriter;

constexpr std::size_t kMaxDeviceName = 256;

std::int32_t code(DeviceError error) { return static_cast<std::int32_t>(error); }

// The result of `proc` that carries only `error`, in the shape the
// procedure's result has.
std::vector<std::uint8_t> error_result(CoreProc proc, DeviceError error, const Vxi11Config &config) {
    // The fields after the error are filler, but they must be there: a host decodes the whole
    // result whatever the error says. Procedures in the default case return the error alone.
    XdrWriter out;
    out.i32(code(error));
    switch (proc) {
    case CoreProc::CreateLink:
        out.i32(0).u32(config.abort_port).u32(config.max_recv_size);
        break;
    case CoreProc::DeviceWrite:
        out.u32(0);
        break;
    case CoreProc::DeviceRead:
        out.i32(0).opaque({});
        break;
    case CoreProc::DeviceReadStb:
        out.u32(0);
        break;
    case CoreProc::DeviceDocmd:
        out.opaque({});
        break;
    default:
        break;
    }
    return out.take();
}

// "inst0" is the instrument; "instN" and "gpibN,A" are well formed but name
// nothing here; anything else is no address at all.
DeviceError check_device_name(std::string_view name) {
    // Spaces and control characters fail here, so "" and "inst 0" are Syntax, not InvalidAddress.
    // Bytes above 0x7f fail as well, whether char is signed or not.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return DeviceError::Syntax;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Case and leading zeros do not matter: "INST0" and "inst00" are the instrument, "inst1" is
    // NotAccessible, and plain "inst" falls through to InvalidAddress.
    if (lower.starts_with("inst") && digits(std::string_view(lower).substr(4)))
        return lower.find_first_not_of('0', 4) == std::string::npos ? DeviceError::None : DeviceError::NotAccessible;
    if (lower.starts_with("gpib")) {
        auto comma = lower.find(',');
        if (comma != std::string::npos && digits(std::string_view(lower).substr(4, comma - 4)) &&
            digits(std::string_view(lower).substr(comma + 1)))
            return DeviceError::NotAccessible;
    }
    return DeviceError::InvalidAddress;
}

Vxi11Core::Answer answer_on(int channel) {
    Vxi11Core::Answer answer;
    answer.channel = channel;
    return answer;
}

}  // namespace

// One link: its reply session and the message being gathered from its device_write calls. It goes
// when the channel that created it closes, though calls on other channels may name it, since
// find() does not look at the channel.
struct Vxi11Core::Link {
    Link(Instrument &instrument, std::int32_t lid, int on_channel, ReplySession::Note note)
        : id(lid),
          channel(on_channel),
          session(instrument, std::move(note)) {}
    std::int32_t id;
    int channel;
    ReplySession session;
    std::vector<std::uint8_t> message;
    bool message_started = false;
    bool overrun = false;
};

// A call between its arrival and its answer. run() starts over with it each time, so whatever must
// happen once or be measured from the start is kept here.
struct Vxi11Core::Pending {
    int channel = 0;
    std::vector<std::uint8_t> record;
    oncrpc::Call call;
    Clock::time_point started;
    std::optional<std::int32_t> lid;  // the link it acts on, for an abort
    bool first_run = true;
    bool read_requested = false;
    Clock::time_point io_deadline{};
    std::optional<Clock::time_point> wake_at;
};

Vxi11Core::Vxi11Core(Instrument &instrument, Vxi11Config config, Note note)
    : instrument_(instrument),
      config_(config),
      note_(std::move(note)) {
    // The larger of the two counts: a 16 MiB flash gives 64 + 1 = 65 MiB, a 128 MiB flash 128 + 1
    // = 129 MiB.
    if (config_.max_message == 0)
        config_.max_message = std::max<std::size_t>(instrument_.config().flash_size, 64u << 20) + (1u << 20);
}

Vxi11Core::~Vxi11Core() = default;

void Vxi11Core::note(std::string_view text) const {
    if (note_) note_(text);
}

Vxi11Core::Link *Vxi11Core::find(std::int32_t lid) {
    auto it = links_.find(lid);
    return it == links_.end() ? nullptr : it->second.get();
}

// The lock goes with its holder; otherwise it would stay with an id that no link has and keep all
// the others out.
void Vxi11Core::drop_link(std::int32_t lid) {
    if (lock_holder_ == lid) lock_holder_.reset();
    links_.erase(lid);
}

std::optional<Vxi11Core::Answer> Vxi11Core::call(int channel, std::span<const std::uint8_t> record,
                                                 Clock::time_point now) {
    // Here nullopt means the record was not taken at all; at the end of the method it means the
    // call waits.
    if (pending_.contains(channel)) return std::nullopt;  // the server holds records back meanwhile
    auto pending = std::make_unique<Pending>();
    pending->channel = channel;
    // The call is parsed from this copy, so it can wait after the caller's buffer is gone.
    pending->record.assign(record.begin(), record.end());
    auto parsed = oncrpc::parse_call(pending->record);
    if (!parsed) return answer_on(channel);
    pending->call = *parsed;
    pending->started = now;
    // The procedures that can wait on a link have its id as their first argument. create_link
    // starts with the client's id instead, so it gets no lid and device_abort cannot reach it.
    if (parsed->args.size() >= 4 && parsed->program == kCoreProgram &&
        parsed->procedure != static_cast<std::uint32_t>(CoreProc::CreateLink))
        pending->lid = XdrReader(parsed->args).i32();
    auto answer = run(*pending, now);
    if (!answer) pending_.emplace(channel, std::move(pending));
    return answer;
}

// Gives back the answers left by aborts first, then those of waiting calls that can now finish. A
// freed lock goes to the first waiting call in the order of pending_, not to the one that has
// waited longest.
std::vector<Vxi11Core::Answer> Vxi11Core::poll(Clock::time_point now) {
    std::vector<Answer> done = std::move(aborted_);
    aborted_.clear();
    // Answering one may free the lock for another: go round until none moves.
    for (bool moved = true; moved;) {
        moved = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (auto answer = run(*it->second, now)) {
                done.push_back(std::move(*answer));
                it = pending_.erase(it);
                moved = true;
            } else {
                ++it;
            }
        }
    }
    return done;
}

// The earliest wake-up among the waiting calls, or nullopt when there is none. A wait can end
// sooner, when another call frees the lock, so this time alone does not say when poll() has
// something to give.
std::optional<Vxi11Core::Clock::time_point> Vxi11Core::next_wake() const {
    std::optional<Clock::time_point> wake;
    for (const auto &[channel, pending] : pending_) {
        if (pending->wake_at && (!wake || *pending->wake_at < *wake)) wake = pending->wake_at;
    }
    return wake;
}

// The ids are gathered first because drop_link() erases from links_, which would invalidate the
// loop's iterator. A call on another channel that waits on a dropped link answers InvalidLink when
// it next runs.
void Vxi11Core::channel_closed(int channel) {
    pending_.erase(channel);
    interrupt_channels_.erase(channel);
    std::vector<std::int32_t> gone;
    for (const auto &[lid, link] : links_) {
        if (link->channel == channel) gone.push_back(lid);
    }
    for (auto lid : gone) drop_link(lid);
}

// Forgets links, waiting calls and unsent abort answers without replying. next_lid_ and io_calls_
// run on, so an id from before the reset names no later link and the fault keeps its count.
void Vxi11Core::reset() {
    pending_.clear();
    aborted_.clear();
    interrupt_channels_.clear();
    links_.clear();
    lock_holder_.reset();
}

// Counts a device_write or device_read and fires on exactly one: with nth = 3 the first two pass,
// the third answers the error and later ones pass again. `error` is written only when this returns
// true.
bool Vxi11Core::rpc_error_fires(DeviceError &error) {
    ++io_calls_;
    if (!config_.rpc_error || io_calls_ != config_.rpc_error->nth) return false;
    error = config_.rpc_error->error;
    note("device_write/device_read " + std::to_string(io_calls_) + " answers error " + std::to_string(code(error)) +
         ", as asked");
    return true;
}

// With an error queued and a reply ready the byte is 0x04 | 0x10 = 0x14. The errors are the
// instrument's and show on every link; the reply bit is the link's own.
std::uint8_t Vxi11Core::status_byte(const Link &link) const {
    std::uint8_t stb = 0;
    if (!instrument_.errors().empty()) stb |= 0x04;  // error/event queue not empty
    if (link.session.has_reply()) stb |= 0x10;       // message available
    return stb;
}

// Wait leaves the wake-up time in `pending`, so the caller only has to return nullopt. Without
// kWaitLock a lock held by another link refuses at once.
Vxi11Core::LockCheck Vxi11Core::check_lock(const Link &link, std::int32_t flags, std::uint32_t lock_timeout,
                                           Pending &pending, Clock::time_point now) {
    if (!lock_holder_ || *lock_holder_ == link.id) return LockCheck::Go;
    if (!(flags & vxi11_flags::kWaitLock)) return LockCheck::Refuse;
    // Counted from arrival: with a time-out of 2000 ms, a run at 1500 ms still ends the wait at
    // 2000 ms, not at 3500 ms. A time-out of 0 refuses on the first run.
    const auto deadline = pending.started + std::chrono::milliseconds(lock_timeout);
    if (now >= deadline) return LockCheck::Refuse;
    pending.wake_at = deadline;
    return LockCheck::Wait;
}

// Runs a call from its beginning; nullopt means it must wait and will be run again. A handler may
// therefore not act before its checks pass, unless `pending` remembers that it did.
std::optional<Vxi11Core::Answer> Vxi11Core::run(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    auto reply = [&](std::vector<std::uint8_t> record) {
        Answer answer = answer_on(pending.channel);
        answer.reply = std::move(record);
        return answer;
    };
    if (call.rpc_version != oncrpc::kRpcVersion) return reply(oncrpc::rpc_mismatch_reply(call.xid));
    if (call.program != kCoreProgram) return reply(oncrpc::error_reply(call.xid, AcceptStat::ProgUnavail));
    if (call.version != kVxi11Version)
        return reply(oncrpc::prog_mismatch_reply(call.xid, kVxi11Version, kVxi11Version));
    pending.wake_at.reset();
    switch (static_cast<CoreProc>(call.procedure)) {
    case CoreProc::Null:
        if (!call.args.empty()) return reply(oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs));
        return reply(oncrpc::success_reply(call.xid));
    case CoreProc::CreateLink:
        return create_link(pending, now);
    case CoreProc::DeviceWrite:
        return device_write(pending, now);
    case CoreProc::DeviceRead:
        return device_read(pending, now);
    case CoreProc::DeviceReadStb:
    case CoreProc::DeviceTrigger:
    case CoreProc::DeviceClear:
    case CoreProc::DeviceRemote:
    case CoreProc::DeviceLocal:
        return generic(pending, now);
    case CoreProc::DeviceLock:
        return device_lock(pending, now);
    case CoreProc::DeviceUnlock:
    case CoreProc::DeviceEnableSrq:
    case CoreProc::DeviceDocmd:
    case CoreProc::DestroyLink:
    case CoreProc::CreateIntrChan:
    case CoreProc::DestroyIntrChan:
        return simple(pending, now);
    }
    return reply(oncrpc::error_reply(call.xid, AcceptStat::ProcUnavail));
}

// The lock is settled before an id is given out or the link made, so a call that waits or is
// refused leaves nothing behind.
std::optional<Vxi11Core::Answer> Vxi11Core::create_link(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    XdrReader in(call.args);
    const std::int32_t client_id = in.i32();
    const bool lock_device = in.boolean();
    const std::uint32_t lock_timeout = in.u32();
    const std::string device = in.string(kMaxDeviceName);
    Answer answer = answer_on(pending.channel);
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto refuse = [&](DeviceError error) {
        answer.reply = oncrpc::success_reply(call.xid, error_result(CoreProc::CreateLink, error, config_));
        return answer;
    };
    if (auto error = check_device_name(device); error != DeviceError::None) return refuse(error);
    // These arguments have no flags, so asking for the lock means waiting up to lock_timeout for
    // any holder. Without lock_device the link is made even while another one holds the lock.
    if (lock_device && lock_holder_) {
        const auto deadline = pending.started + std::chrono::milliseconds(lock_timeout);
        if (now >= deadline) return refuse(DeviceError::Locked);
        pending.wake_at = deadline;
        return std::nullopt;
    }
    // The largest id is never given out, so the increment below cannot overflow.
    if (next_lid_ == std::numeric_limits<std::int32_t>::max()) return refuse(DeviceError::OutOfResources);
    const std::int32_t lid = next_lid_++;
    links_.emplace(lid, std::make_unique<Link>(instrument_, lid, pending.channel, [this, lid](std::string_view text) {
                       note("link " + std::to_string(lid) + " " + std::string(text));
                   }));
    if (lock_device) lock_holder_ = lid;
    note("link " + std::to_string(lid) + " created for " + device + " (client " + std::to_string(client_id) + ")");
    answer.reply = oncrpc::success_reply(
        call.xid,
        XdrWriter().i32(code(DeviceError::None)).i32(lid).u32(config_.abort_port).u32(config_.max_recv_size).take());
    return answer;
}

// Adds one piece to the link's message and executes the message once a piece with END has been
// taken whole. A piece that waits for the lock has left nothing in the message yet.
std::optional<Vxi11Core::Answer> Vxi11Core::device_write(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    XdrReader in(call.args);
    const std::int32_t lid = in.i32();
    in.u32();  // io_timeout: the instrument takes every message at once
    const std::uint32_t lock_timeout = in.u32();
    const std::int32_t flags = in.i32();
    const auto data = in.opaque(in.left());
    Answer answer = answer_on(pending.channel);
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto result = [&](DeviceError error, std::uint32_t size) {
        answer.reply = oncrpc::success_reply(call.xid, XdrWriter().i32(code(error)).u32(size).take());
        return answer;
    };
    Link *link = find(lid);
    if (!link) return result(DeviceError::InvalidLink, 0);
    DeviceError fault;
    // exchange() clears first_run, so a call that waits for the lock is counted once. A fault
    // answers before the lock is looked at and takes none of the data.
    if (pending.first_run && std::exchange(pending.first_run, false) && rpc_error_fires(fault)) return result(fault, 0);
    if (const LockCheck lock = check_lock(*link, flags, lock_timeout, pending, now); lock != LockCheck::Go) {
        if (lock == LockCheck::Wait) return std::nullopt;  // woken at the lock's time-out
        return result(DeviceError::Locked, 0);
    }

    // At most maxRecvSize bytes are taken; the host sends the rest again.
    const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), config_.max_recv_size));
    if (!link->message_started) {
        link->message_started = true;
        // On a close no byte has been stored and no reply is set: the write goes unanswered.
        if (auto effect = link->session.begin_message(); effect.close) {
            note(effect.why);
            answer.close = true;
            return answer;
        }
    }
    // An overrun sticks until END: with a limit of 1000 and 900 bytes held, a piece of 200 empties
    // the message, and later pieces are answered as taken but dropped, even small ones that would
    // fit again.
    if (link->overrun || link->message.size() + taken > config_.max_message) {
        link->overrun = true;
        link->message.clear();
    } else {
        link->message.insert(link->message.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // The link's pace: the answer goes once the bytes would have come in.
    answer.due = link->session.paced_input(data.size(), now);
    // END counts only when all the data was taken. With max_recv_size 1024, a piece of 1500 with
    // END answers 1024 and keeps the message open; the host's next call brings the other 476 with
    // END.
    if (!(flags & vxi11_flags::kEnd) || taken < data.size()) return result(DeviceError::None, taken);

    link->message_started = false;
    if (link->overrun) {
        // The input buffer overflowed: the host hears of it at once.
        link->overrun = false;
        link->session.message_too_long(config_.max_message);
        return result(DeviceError::IoError, taken);
    }
    auto effect = link->session.execute(link->message, now);
    link->message.clear();
    // On a close the write gets no reply. A reboot without a close still answers the write and
    // travels in the same answer.
    if (effect.close) {
        note(effect.why);
        answer.close = true;
        answer.reboot = effect.reboot;
        return answer;
    }
    result(DeviceError::None, taken);
    answer.reboot = effect.reboot;
    return answer;
}

// Waits in two stages, for the lock and then for reply data. The session is asked once, when the
// lock stage is passed; later runs go straight to take() until a piece comes or the I/O time-out
// ends.
std::optional<Vxi11Core::Answer> Vxi11Core::device_read(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    XdrReader in(call.args);
    const std::int32_t lid = in.i32();
    const std::uint32_t request_size = in.u32();
    const std::uint32_t io_timeout = in.u32();
    const std::uint32_t lock_timeout = in.u32();
    const std::int32_t flags = in.i32();
    const auto term_char = static_cast<std::uint8_t>(in.i32());
    Answer answer = answer_on(pending.channel);
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto result = [&](DeviceError error, std::int32_t reason, std::span<const std::uint8_t> data) {
        answer.reply = oncrpc::success_reply(call.xid, XdrWriter().i32(code(error)).i32(reason).opaque(data).take());
        return answer;
    };
    Link *link = find(lid);
    if (!link) return result(DeviceError::InvalidLink, 0, {});
    DeviceError fault;
    if (pending.first_run && std::exchange(pending.first_run, false) && rpc_error_fires(fault))
        return result(fault, 0, {});
    if (!pending.read_requested) {
        if (const LockCheck lock = check_lock(*link, flags, lock_timeout, pending, now); lock != LockCheck::Go) {
            if (lock == LockCheck::Wait) return std::nullopt;  // woken at the lock's time-out
            return result(DeviceError::Locked, 0, {});
        }
        if (request_size == 0) return result(DeviceError::None, vxi11_reason::kRequestCount, {});
        std::optional<std::uint8_t> term;
        if (flags & vxi11_flags::kTermCharSet) term = term_char;
        link->session.request(std::min(request_size, config_.max_read), term);
        pending.read_requested = true;
        // Counted from here and not from arrival, so waiting for the lock does not use up the I/O
        // time-out.
        pending.io_deadline = now + std::chrono::milliseconds(io_timeout);
    }
    // take() comes before the deadline check, so data that is already there is returned even with
    // an I/O time-out of 0.
    auto piece = link->session.take(now);
    if (!piece) {
        if (now >= pending.io_deadline) {
            link->session.forget_request();
            return result(DeviceError::IoTimeout, 0, {});
        }
        pending.wake_at = pending.io_deadline;
        // The earlier of the two: with a deadline at 2000 ms, data due at 300 ms wakes at 300, and
        // data due at 2500 ms wakes at 2000 to report the time-out.
        if (auto ready = link->session.ready_at(); ready && *ready < pending.io_deadline) pending.wake_at = *ready;
        return std::nullopt;
    }
    std::int32_t reason = 0;
    if (piece->end) reason |= vxi11_reason::kEnd;
    if (piece->term_char) reason |= vxi11_reason::kTermChar;
    // Compared with what the host asked for, not with the cap: 1000 asked and max_read 400 gives a
    // piece of 400 without kRequestCount.
    if (piece->length == request_size) reason |= vxi11_reason::kRequestCount;
    // The reply takes in the piece's bytes, so it has to be built before release() gives the data
    // back.
    result(DeviceError::None, reason, piece->bytes());
    answer.due = link->session.paced_output(piece->length, now);
    link->session.release(piece->data);
    if (piece->cut) note("broken by fault in the middle of a reply");
    if (piece->hang_up) note("hung up by fault after the reply");
    answer.close = piece->cut || piece->hang_up;
    return answer;
}

// Serves the procedures that share one argument list. All of them, even reading the status byte,
// need the lock to be free or the link's own.
std::optional<Vxi11Core::Answer> Vxi11Core::generic(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    const auto proc = static_cast<CoreProc>(call.procedure);
    XdrReader in(call.args);
    const std::int32_t lid = in.i32();
    const std::int32_t flags = in.i32();
    const std::uint32_t lock_timeout = in.u32();
    in.u32();  // io_timeout: each of these is done at once
    Answer answer = answer_on(pending.channel);
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto refuse = [&](DeviceError error) {
        answer.reply = oncrpc::success_reply(call.xid, error_result(proc, error, config_));
        return answer;
    };
    Link *link = find(lid);
    if (!link) return refuse(DeviceError::InvalidLink);
    if (const LockCheck lock = check_lock(*link, flags, lock_timeout, pending, now); lock != LockCheck::Go) {
        if (lock == LockCheck::Wait) return std::nullopt;  // woken at the lock's time-out
        return refuse(DeviceError::Locked);
    }
    XdrWriter out;
    out.i32(code(DeviceError::None));
    switch (proc) {
    case CoreProc::DeviceReadStb:
        out.u32(status_byte(*link));
        break;
    case CoreProc::DeviceClear:
        note("link " + std::to_string(lid) + " device clear");
        link->message.clear();
        link->message_started = false;
        link->overrun = false;
        if (auto effect = link->session.clear(); effect.close) {
            note(effect.why);
            answer.close = true;
            return answer;
        }
        break;
    default:
        // Trigger, remote and local: the instrument has nothing they change.
        break;
    }
    answer.reply = oncrpc::success_reply(call.xid, out.bytes());
    return answer;
}

// A link that already holds the lock gets None again, and a single unlock then frees it, as no
// depth is counted.
std::optional<Vxi11Core::Answer> Vxi11Core::device_lock(Pending &pending, Clock::time_point now) {
    const auto &call = pending.call;
    XdrReader in(call.args);
    const std::int32_t lid = in.i32();
    const std::int32_t flags = in.i32();
    const std::uint32_t lock_timeout = in.u32();
    Answer answer = answer_on(pending.channel);
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto result = [&](DeviceError error) {
        answer.reply = oncrpc::success_reply(call.xid, XdrWriter().i32(code(error)).take());
        return answer;
    };
    Link *link = find(lid);
    if (!link) return result(DeviceError::InvalidLink);
    if (const LockCheck lock = check_lock(*link, flags, lock_timeout, pending, now); lock != LockCheck::Go) {
        if (lock == LockCheck::Wait) return std::nullopt;  // woken at the lock's time-out
        return result(DeviceError::Locked);
    }
    lock_holder_ = lid;
    note("link " + std::to_string(lid) + " holds the lock");
    return result(DeviceError::None);
}

// These procedures never wait, so the time is not needed. The first switch only reads the
// arguments in each procedure's shape; nothing is acted on until done() has accepted them. The
// lock keeps none of them out: a link can be destroyed while another holds it.
std::optional<Vxi11Core::Answer> Vxi11Core::simple(Pending &pending, Clock::time_point) {
    const auto &call = pending.call;
    const auto proc = static_cast<CoreProc>(call.procedure);
    XdrReader in(call.args);
    Answer answer = answer_on(pending.channel);
    std::int32_t lid = 0;
    switch (proc) {
    case CoreProc::DeviceUnlock:
    case CoreProc::DestroyLink:
        lid = in.i32();
        break;
    case CoreProc::DeviceEnableSrq:
        lid = in.i32();
        in.boolean();
        in.opaque(40);
        break;
    case CoreProc::DeviceDocmd:
        lid = in.i32();
        for (int i = 0; i < 5; ++i) in.u32();  // flags, io_timeout, lock_timeout, cmd, network_order
        in.i32();                              // datasize
        in.opaque(in.left());
        break;
    case CoreProc::CreateIntrChan:
        for (int i = 0; i < 5; ++i) in.u32();  // hostAddr, hostPort, progNum, progVers, progFamily
        break;
    default:
        break;
    }
    if (!in.done()) {
        answer.reply = oncrpc::error_reply(call.xid, AcceptStat::GarbageArgs);
        return answer;
    }
    auto result = [&](DeviceError error) {
        answer.reply = oncrpc::success_reply(call.xid, error_result(proc, error, config_));
        return answer;
    };
    const bool needs_link = proc != CoreProc::CreateIntrChan && proc != CoreProc::DestroyIntrChan;
    if (needs_link && !find(lid)) return result(DeviceError::InvalidLink);
    switch (proc) {
    case CoreProc::DeviceUnlock:
        // An empty optional differs from every id, so this covers both a lock held by another link
        // and no lock at all.
        if (lock_holder_ != lid) return result(DeviceError::NoLock);
        lock_holder_.reset();
        note("link " + std::to_string(lid) + " released the lock");
        return result(DeviceError::None);
    case CoreProc::DestroyLink:
        drop_link(lid);
        note("link " + std::to_string(lid) + " destroyed");
        return result(DeviceError::None);
    case CoreProc::DeviceEnableSrq:
        // Accepted; the instrument never asks for service.
        return result(DeviceError::None);
    case CoreProc::DeviceDocmd:
        return result(DeviceError::NotSupported);
    case CoreProc::CreateIntrChan:
        if (interrupt_channels_.contains(pending.channel)) return result(DeviceError::ChannelEstablished);
        interrupt_channels_.insert(pending.channel);
        return result(DeviceError::None);
    case CoreProc::DestroyIntrChan:
        if (!interrupt_channels_.erase(pending.channel)) return result(DeviceError::NoChannel);
        return result(DeviceError::None);
    default:
        return result(DeviceError::NotSupported);
    }
}

// Runs at once, even while the core channel has a call waiting. device_abort ends a waiting call
// of its link with Abort and is itself answered None, also when there was no such call to end.
std::optional<std::vector<std::uint8_t>> Vxi11Core::abort_call(std::span<const std::uint8_t> record) {
    auto call = oncrpc::parse_call(record);
    if (!call) return std::nullopt;
    if (call->rpc_version != oncrpc::kRpcVersion) return oncrpc::rpc_mismatch_reply(call->xid);
    if (call->program != kAbortProgram) return oncrpc::error_reply(call->xid, AcceptStat::ProgUnavail);
    if (call->version != kVxi11Version) return oncrpc::prog_mismatch_reply(call->xid, kVxi11Version, kVxi11Version);
    XdrReader in(call->args);
    switch (static_cast<AbortProc>(call->procedure)) {
    case AbortProc::Null:
        if (!in.done()) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
        return oncrpc::success_reply(call->xid);
    case AbortProc::DeviceAbort:
        break;
    default:
        return oncrpc::error_reply(call->xid, AcceptStat::ProcUnavail);
    }
    const std::int32_t lid = in.i32();
    if (!in.done()) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
    Link *link = find(lid);
    if (!link) return oncrpc::success_reply(call->xid, XdrWriter().i32(code(DeviceError::InvalidLink)).take());
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        Pending &p = *it->second;
        if (p.lid != lid) continue;
        const auto proc = static_cast<CoreProc>(p.call.procedure);
        if (p.read_requested) link->session.forget_request();
        note("link " + std::to_string(lid) + " call aborted");
        // This answer belongs to the waiting call's channel, so it is queued for poll(). It must
        // be built before erase(), which destroys what `p` refers to and ends the use of the
        // iterator.
        Answer aborted = answer_on(p.channel);
        aborted.reply = oncrpc::success_reply(p.call.xid, error_result(proc, DeviceError::Abort, config_));
        aborted_.push_back(std::move(aborted));
        pending_.erase(it);
        break;
    }
    return oncrpc::success_reply(call->xid, XdrWriter().i32(code(DeviceError::None)).take());
}

}  // namespace sim::lan
