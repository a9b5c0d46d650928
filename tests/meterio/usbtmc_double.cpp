/*
 * Plays the kernel driver and its instruments in memory, failing as system calls do, with -1 and
 * errno. A write collects message pieces; the end-of-message piece asks respond for replies, and
 * serve() pairs these with waiting read requests to fill bulk_in. A read queues its request, then
 * takes whatever is at the front of bulk_in, which may be left over from an earlier read. This
 * state belongs to the instrument, not the descriptor, so leftovers outlive a close. FakeSysfs
 * separately builds the folder tree in which nodes are looked up.
 */
#include "tests/meterio/usbtmc_double.h"

#include "meterio/usbtmc_ioctl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace meterio::test {

namespace {

// The instrument answers the requests it holds while it has reply bytes.
void serve(FakeInstrument &in) {
    // One request gets one transfer, and a reply may span several. A 10-byte reply with three
    // requests of 4 waiting goes out as 4, 4 and 2 bytes, the last marked end.
    while (!in.requests.empty() && !in.replies.empty()) {
        std::size_t room = in.max_transfer;
        // read_bytes counts only what reached a reader. With the unplug set at 100 and 60 read,
        // the next transfer carries at most 40; at 100 the request stays queued.
        if (in.unplug_after_read_bytes >= 0) {
            const auto left = in.unplug_after_read_bytes - in.read_bytes;
            if (left <= 0) {
                return;
            }
            room = std::min(room, static_cast<std::size_t>(left));
        }
        const auto [tag, size] = in.requests.front();
        in.requests.pop_front();
        const std::string &reply = in.replies.front();
        FakeInstrument::Transfer transfer;
        transfer.tag = tag;
        // Applies to one transfer: the whole rest of the reply goes out whatever size was asked
        // for, so this transfer also ends the message.
        if (in.answer_too_long) {
            in.answer_too_long = false;
            transfer.too_long = true;
            transfer.data = reply.substr(in.reply_pos);
            in.reply_pos = reply.size();
        } else {
            const auto n = std::min({size, room, reply.size() - in.reply_pos});
            transfer.data = reply.substr(in.reply_pos, n);
            in.reply_pos += n;
        }
        // reply refers into the deque, so it must not be used after pop_front.
        if (in.reply_pos == reply.size()) {
            transfer.end = true;
            in.replies.pop_front();
            in.reply_pos = 0;
        }
        in.bulk_in.push_back(std::move(transfer));
    }
}

constexpr std::size_t kHeader = 12;
constexpr std::size_t kPacket = 512;
constexpr std::size_t kBuffer = 4096;        // 4.20+
constexpr std::size_t kLegacyBuffer = 2048;  // 4.19
// 2048 - 12 - 3 = 2033, the largest request whose transfer still fits one buffer after alignment:
// 12 + 2033 = 2045, padded to 2048.
constexpr std::size_t kLegacyRequest = kLegacyBuffer - kHeader - 3;

// A transfer's length on the bus: header, payload and alignment bytes.
std::size_t wire_length(std::size_t payload) { return (kHeader + payload + 3) / 4 * 4; }

// The next thing in bulk-IN; ETIMEDOUT when nothing comes (a request the
// instrument has nothing for stays with it).
bool take_from_bulk_in(FakeInstrument &in, FakeInstrument::Transfer &transfer) {
    if (in.bulk_in.empty()) {
        errno = ETIMEDOUT;
        return false;
    }
    transfer = std::move(in.bulk_in.front());
    in.bulk_in.pop_front();
    return true;
}

// The tag stays 0, which no request carries, as tags run from 1 to 255.
FakeInstrument::Transfer end_packet() {
    FakeInstrument::Transfer packet;
    packet.end_packet = true;
    return packet;
}

// The driver took the first buffer of a transfer it then refused; the rest
// stays in bulk-IN, and so does the zero-length packet after it when the
// buffers it is read into fill exactly.
void leave_rest_of(FakeInstrument &in, const FakeInstrument::Transfer &transfer, std::size_t buffer) {
    const std::size_t wire = transfer.raw > 0 ? transfer.raw : wire_length(transfer.data.size());
    // For raw bytes the packet was placed when the transfer was first cut.
    const bool packet = transfer.raw == 0 && in.end_packets && wire % kPacket == 0 && wire % buffer == 0;
    // Both pushes go to the front, so the packet is placed first to end up behind the rest. A
    // dropped 8192-byte transfer leaves 4096 raw bytes, then the packet, then whatever was queued
    // before.
    if (packet) {
        in.bulk_in.push_front(end_packet());
        ++in.end_packets_left;
    }
    // Each later read takes another buffer off the raw rest: 10000 bytes leave 5904, then 1808,
    // then nothing.
    if (wire > buffer) {
        FakeInstrument::Transfer rest;
        rest.raw = wire - buffer;
        in.bulk_in.push_front(rest);
    }
}

}  // namespace

// The reference stays valid when more instruments are added, because push_back on a deque does not
// move its elements. The pointers in open_ rely on this too.
FakeInstrument &FakeUsbtmcDriver::add(FakeInstrument instrument) {
    instruments_.push_back(std::move(instrument));
    return instruments_.back();
}

// Null comes with errno already set, so callers just return their failure. close() and poll()
// search open_ themselves, since a descriptor must still be closable and pollable once its
// instrument is a zombie.
FakeInstrument *FakeUsbtmcDriver::by_fd(int fd) {
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return nullptr;
    }
    if (it->second->zombie) {
        errno = ENODEV;
        return nullptr;
    }
    return it->second;
}

// Decides by kernel version before ioctl() touches the argument. linux_4_19, for example, has the
// time-out requests but not API_VERSION.
bool FakeUsbtmcDriver::known(unsigned long request) const {
    switch (request) {
    case USBTMC_IOCTL_CLEAR:
    case USBTMC_IOCTL_CLEAR_OUT_HALT:
    case USBTMC_IOCTL_CLEAR_IN_HALT:
    case USBTMC_IOCTL_CTRL_REQUEST:
        return true;
    case USBTMC_IOCTL_GET_TIMEOUT:
    case USBTMC_IOCTL_SET_TIMEOUT:
    case USBTMC_IOCTL_EOM_ENABLE:
        return kernel != FakeKernel::linux_4_18;
    case USBTMC_IOCTL_API_VERSION:
    case USBTMC_IOCTL_MSG_IN_ATTR:
    case USBTMC_IOCTL_READ:
        return kernel == FakeKernel::linux_4_20;
    default:
        return false;
    }
}

int FakeUsbtmcDriver::open(const char *path, int /*flags*/) {
    for (auto &instrument : instruments_) {
        if (instrument.node != path) {
            continue;
        }
        if (instrument.open_errno != 0) {
            errno = instrument.open_errno;
            return -1;
        }
        if (!instrument.plugged || instrument.zombie) {
            errno = ENODEV;
            return -1;
        }
        // Only the settings start afresh. Tags, waiting requests and bulk_in carry over, so a new
        // descriptor can meet the answer to an old one's request. A second open of the node resets
        // the settings for the first descriptor as well.
        instrument.eom = true;
        instrument.timeout_ms = 5000;
        instrument.last_attributes = 0;
        open_[next_fd_] = &instrument;
        // Numbers are not reused, so a closed descriptor keeps failing with EBADF instead of
        // reaching another instrument.
        return next_fd_++;
    }
    errno = ENOENT;
    return -1;
}

int FakeUsbtmcDriver::close(int fd) {
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    // Closing another descriptor of the same node leaves the lock in place.
    if (it->second->lock_fd == fd) {
        it->second->lock_fd = -1;
    }
    open_.erase(it);
    return 0;
}

ssize_t FakeUsbtmcDriver::write(int fd, const void *data, std::size_t size) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
    // Cleared on every write, because poll() keeps reporting POLLERR for as long as this is
    // nonzero.
    in->out_status = 0;
    if (!in->plugged) {
        errno = in->unplug_errno;
        if (kernel == FakeKernel::linux_4_20) {
            in->out_status = -in->unplug_errno;
        }
        return -1;
    }
    // "AB" written with eom off and then "C" with it on give one message "ABC" and write_eom
    // {false, true}.
    in->partial.append(static_cast<const char *>(data), size);
    in->write_eom.push_back(in->eom);
    if (in->eom) {
        in->messages.push_back(std::move(in->partial));
        in->partial.clear();
        if (in->respond) {
            for (auto &reply : in->respond(in->messages.back())) {
                in->replies.push_back(std::move(reply));
            }
        }
        // A read that timed out may have left its request waiting. The new reply then goes out
        // under that old tag, and the next read, which has a newer tag, drops it.
        serve(*in);
    }
    return static_cast<ssize_t>(size);
}

ssize_t FakeUsbtmcDriver::read(int fd, void *buffer, std::size_t size) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
    ++in->reads;
    sigset_t current;
    // With a null set this only queries the mask. One read with SIGINT unblocked turns the flag
    // false for good.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, SIGINT) != 1) {
        in->signals_held_in_read = false;
    }
    // Fails before a tag is used or a request queued, so a retry finds everything as it was.
    if (in->fail_next_read != 0) {
        errno = in->fail_next_read;
        in->fail_next_read = 0;
        return -1;
    }
    // The read that finds the limit reached fails with unplug_errno. Later calls get ENODEV at
    // once, or with unplug_noticed_late only after poll() or pause() has marked the zombie.
    if (in->unplug_after_read_bytes >= 0 && in->read_bytes >= in->unplug_after_read_bytes) {
        in->plugged = false;
        in->zombie = !in->unplug_noticed_late;
    }
    if (!in->plugged) {
        errno = in->unplug_errno;
        return -1;
    }
    if (in->reads == in->stall_in_at_read) {
        in->in_halted = true;  // the instrument drops the request; its reply stays
    }
    if (in->in_halted) {
        errno = EPIPE;
        return -1;
    }
    size = std::min<std::size_t>(size, INT_MAX);
    return kernel == FakeKernel::linux_4_20 ? read_current(*in, buffer, size) : read_legacy(*in, buffer, size);
}

// Whether the zero-length packet after a transfer of this payload stays in
// bulk-IN (the instrument sends one: the transfer is whole packets).
bool FakeUsbtmcDriver::leave_end_packet(FakeInstrument &in, std::size_t payload) const {
    // On 4.20, a payload of 4081 gives 4096 wire bytes but ends at 4093, so the packet stays
    // unless end_packet_fix is set. A payload of 4084 ends exactly at 4096 and leaves none.
    const std::size_t wire = wire_length(payload);
    if (!in.end_packets || wire % kPacket != 0) {
        return false;
    }
    if (kernel != FakeKernel::linux_4_20) {
        return wire == kLegacyBuffer;
    }
    if (wire % kBuffer != 0 || kHeader + payload == wire) {
        return false;
    }
    return !(end_packet_fix && wire == kBuffer);
}

ssize_t FakeUsbtmcDriver::read_current(FakeInstrument &in, void *buffer, std::size_t size) {
    const std::uint8_t tag = in.next_tag;
    // Wraps from 255 to 1, skipping 0.
    in.next_tag = in.next_tag == 255 ? 1 : in.next_tag + 1;
    in.requests.emplace_back(tag, size);
    serve(in);
    // serve() has already put the answer into bulk_in under this tag, so the next read finds it
    // there and drops it as stale.
    if (in.answer_late) {
        in.answer_late = false;
        errno = ETIMEDOUT;
        return -1;
    }
    FakeInstrument::Transfer transfer;
    if (!take_from_bulk_in(in, transfer)) {
        return -1;
    }
    // This read's own request is already out. Its answer, now or later, carries a tag the next
    // read does not expect, so one leftover packet can cost more than one read.
    if (transfer.end_packet) {
        return 0;  // "too small first packet"
    }
    if (transfer.raw > 0) {
        leave_rest_of(in, transfer, kBuffer);  // "wrong MsgID"
        return 0;
    }
    if (transfer.tag != tag) {
        leave_rest_of(in, transfer, kBuffer);
        return 0;  // dropped; the attributes stay as they were
    }
    if (transfer.too_long) {
        in.last_attributes = transfer.end ? kUsbtmcEndOfMessage : 0;  // taken before the check
        leave_rest_of(in, transfer, kBuffer);
        return 0;
    }
    // Fits the buffer: the tag matches and the transfer is not over-long, so serve() cut it to the
    // size of this request.
    std::memcpy(buffer, transfer.data.data(), transfer.data.size());
    in.read_bytes += static_cast<std::int64_t>(transfer.data.size());
    in.last_attributes = transfer.end ? kUsbtmcEndOfMessage : 0;
    if (leave_end_packet(in, transfer.data.size())) {
        in.bulk_in.push_front(end_packet());
        ++in.end_packets_left;
    }
    return static_cast<ssize_t>(transfer.data.size());
}

ssize_t FakeUsbtmcDriver::read_legacy(FakeInstrument &in, void *buffer, std::size_t size) {
    std::size_t done = 0;
    std::size_t remaining = size;
    bool first = true;
    while (remaining > 0) {
        // A read of 5000 bytes asks for 2033, 2033 and 934 when the transfers come back full. A
        // shorter transfer without an end only makes the loop ask again.
        const std::size_t part = std::min(remaining, kLegacyRequest);
        const std::uint8_t tag = in.next_tag;
        in.next_tag = in.next_tag == 255 ? 1 : in.next_tag + 1;
        in.requests.emplace_back(tag, part);
        serve(in);
        if (first && in.answer_late) {
            in.answer_late = false;
            errno = ETIMEDOUT;
            return -1;
        }
        first = false;
        FakeInstrument::Transfer transfer;
        // A time-out on a later part fails the whole read, although earlier parts are already in
        // the caller's buffer.
        if (!take_from_bulk_in(in, transfer)) {
            return -1;
        }
        if (transfer.end_packet) {
            return 0;  // what was read so far is lost with it
        }
        if (transfer.raw > 0 || transfer.tag != tag || transfer.too_long) {
            leave_rest_of(in, transfer, kLegacyBuffer);
            return 0;
        }
        std::memcpy(static_cast<char *>(buffer) + done, transfer.data.data(), transfer.data.size());
        in.read_bytes += static_cast<std::int64_t>(transfer.data.size());
        done += transfer.data.size();
        remaining -= transfer.data.size();
        // If the message goes on, the next round of this same loop meets the packet. With
        // end_packets on, a 3000-byte reply read in one call gets 2033 bytes, then the packet, and
        // the read returns 0.
        if (leave_end_packet(in, transfer.data.size())) {
            in.bulk_in.push_front(end_packet());
            ++in.end_packets_left;
        }
        if (transfer.end) {
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

// USBTMC_IOCTL_READ: bulk-IN buffers without a request, up to a short one.
int FakeUsbtmcDriver::raw_read(FakeInstrument &in, void *argument) {
    auto &message = *static_cast<usbtmc_message *>(argument);
    ++in.raw_reads;
    // Set before any failure can return, so the caller never sees an old count.
    message.transferred = 0;
    if (in.in_halted) {
        errno = EPIPE;
        return -1;
    }
    FakeInstrument::Transfer transfer;
    if (!take_from_bulk_in(in, transfer)) {
        return -1;
    }
    if (transfer.end_packet) {
        --in.end_packets_left;
        return 1;
    }
    const std::size_t wire = transfer.raw > 0 ? transfer.raw : wire_length(transfer.data.size());
    leave_rest_of(in, transfer, kBuffer);
    // Only the count is reported; no bytes are copied. The result 1 means a short buffer ended the
    // transfer, 0 that more may follow: 10000 wire bytes give 4096, 4096 and 1808, with results 0,
    // 0 and 1.
    message.transferred = static_cast<std::uint32_t>(std::min<std::size_t>({wire, kBuffer, message.transfer_size}));
    return wire < kBuffer ? 1 : 0;
}

int FakeUsbtmcDriver::ioctl(int fd, unsigned long request, void *argument) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
    if (!known(request)) {
        errno = unknown_ioctl_errno;
        return -1;
    }
    switch (request) {
    case USBTMC_IOCTL_EOM_ENABLE: {
        const auto value = *static_cast<std::uint8_t *>(argument);
        // A refused value leaves eom unchanged. An accepted one applies from the next write() on.
        if (value > 1) {
            errno = EINVAL;
            return -1;
        }
        in->eom = value == 1;
        return 0;
    }
    case USBTMC_IOCTL_SET_TIMEOUT: {
        const auto value = *static_cast<std::uint32_t *>(argument);
        // The count rises before the comparison, so the default 0 never matches and refused calls
        // count too.
        if (++in->set_timeouts == in->refuse_set_timeout_at) {
            if (in->timeout_errno == ENODEV) {
                in->plugged = false;
                in->zombie = true;
            }
            errno = in->timeout_errno;
            return -1;
        }
        if (value < kUsbtmcMinTimeoutMs) {
            errno = EINVAL;
            return -1;
        }
        // Only stored for GET_TIMEOUT; no call in the double waits this long.
        in->timeout_ms = value;
        return 0;
    }
    case USBTMC_IOCTL_GET_TIMEOUT:
        *static_cast<std::uint32_t *>(argument) = in->timeout_ms;
        return 0;
    case USBTMC_IOCTL_API_VERSION:
        *static_cast<std::uint32_t *>(argument) = 3;
        return 0;
    case USBTMC_IOCTL_MSG_IN_ATTR:
        *static_cast<std::uint8_t *>(argument) = in->last_attributes;
        return 0;
    case USBTMC_IOCTL_CLEAR:
        ++in->clears;
        if (!in->plugged || in->clear_errno != 0) {
            errno = in->plugged ? in->clear_errno : in->unplug_errno;
            return -1;
        }
        if (in->interface != 0) {
            errno = EPIPE;  // INITIATE_CLEAR went to interface 0
            return -1;
        }
        // The instrument's side is dropped first, so it stays dropped even if the halted bulk-IN
        // below makes the call fail. Without clear_reports_pending, bulk_in keeps its old
        // transfers for the next read to meet.
        in->partial.clear();
        in->replies.clear();
        in->reply_pos = 0;
        in->requests.clear();
        if (in->clear_reports_pending && !in->bulk_in.empty()) {
            if (in->in_halted) {
                errno = EPIPE;
                return -1;
            }
            in->bulk_in.clear();
            in->end_packets_left = 0;
        }
        return 0;
    case USBTMC_IOCTL_CLEAR_OUT_HALT:
    case USBTMC_IOCTL_CLEAR_IN_HALT:
        ++in->halts;
        if (!in->plugged || in->halt_errno != 0) {
            errno = in->plugged ? in->halt_errno : in->unplug_errno;
            return -1;
        }
        // Lifting the halt leaves the contents of bulk_in in place.
        if (request == USBTMC_IOCTL_CLEAR_IN_HALT) {
            ++in->in_halt_clears;
            in->in_halted = false;
        }
        return 0;
    case USBTMC_IOCTL_CTRL_REQUEST:
        return control_request(*in, argument);
    case USBTMC_IOCTL_READ:
        return raw_read(*in, argument);
    default:
        errno = unknown_ioctl_errno;
        return -1;
    }
}

// INITIATE_CLEAR and CHECK_CLEAR_STATUS, answered by the interface they
// are addressed to; others stall.
int FakeUsbtmcDriver::control_request(FakeInstrument &in, void *argument) {
    auto &control = *static_cast<usbtmc_ctrlrequest *>(argument);
    auto *reply = static_cast<std::uint8_t *>(control.data);
    if (!in.plugged) {
        errno = in.unplug_errno;
        return -1;
    }
    if (control.req.bRequestType != kUsbtmcInterfaceRequestIn || control.req.wIndex != in.interface) {
        errno = EPIPE;
        return -1;
    }
    // Unlike USBTMC_IOCTL_CLEAR, this never empties bulk_in; the caller has to drain it. The
    // return value is the number of reply bytes.
    if (control.req.bRequest == kUsbtmcInitiateClear && control.req.wLength == 1) {
        ++in.clears;
        if (in.clear_errno != 0) {
            errno = in.clear_errno;
            return -1;
        }
        in.partial.clear();
        in.replies.clear();
        in.reply_pos = 0;
        in.requests.clear();
        reply[0] = kUsbtmcStatusSuccess;
        return 1;
    }
    if (control.req.bRequest == kUsbtmcCheckClearStatus && control.req.wLength == 2) {
        // Asking changes nothing, so the status stays pending until reads have emptied bulk_in.
        const bool pending = in.clear_reports_pending && !in.bulk_in.empty();
        reply[0] = pending ? kUsbtmcStatusPending : kUsbtmcStatusSuccess;
        reply[1] = pending ? 1 : 0;
        return 2;
    }
    errno = EPIPE;
    return -1;
}

int FakeUsbtmcDriver::poll(int fd, short /*events*/, int /*timeout_ms*/, short &revents) {
    revents = 0;
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        revents = POLLNVAL;
        return 1;
    }
    FakeInstrument &in = *it->second;
    ++in.polls;
    // Comes before the unplug check on purpose: returning here leaves zombie unset, so a caller
    // that only polls after a failed write never gets to ENODEV.
    if (!in.zombie && kernel == FakeKernel::linux_4_20 && in.out_status != 0) {
        revents = POLLERR;  // at once: no time passes in which to notice an unplug
        return 1;
    }
    if (!in.plugged) {
        in.zombie = true;  // the driver learns of the unplug while we wait
    }
    if (in.zombie) {
        revents = POLLHUP | POLLERR;
        return 1;
    }
    return 0;  // nothing happens in the double while the caller would wait
}

// Marks every unplugged instrument, open or not, and ignores out_status, so an unplug is noticed
// here even where poll() returns at once.
void FakeUsbtmcDriver::pause(int /*timeout_ms*/) {
    ++pauses;
    for (auto &in : instruments_) {
        if (!in.plugged) {
            in.zombie = true;
        }
    }
}

MioError FakeUsbtmcDriver::lock(int fd) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return MIO_ERR_IO;
    }
    // Locking again through the descriptor that already holds the lock succeeds.
    if (in->lock_fd >= 0 && in->lock_fd != fd) {
        return MIO_ERR_IN_USE;
    }
    in->lock_fd = fd;
    return MIO_OK;
}

// Goes by path, so a caller refused by lock() can ask without a descriptor. The holder is always
// this process.
bool FakeUsbtmcDriver::lock_holder(const char *path, LockHolder &holder) {
    for (const auto &in : instruments_) {
        if (in.node == path && in.lock_fd >= 0) {
            holder.pid = ::getpid();
            holder.name = "usbtmc-double";
            return true;
        }
    }
    return false;
}

FakeSysfs::FakeSysfs() {
    std::filesystem::create_directories(root_ / "class" / "usbmisc");
    std::filesystem::create_directories(root_ / "dev");
}

// Node "usbtmc3" on port "1-2" with interface 1 lands in 1-2/1-2:1.1/usbmisc/usbtmc3. Nodes that
// share a port share the device folder, and the last call's ids and serial stand.
void FakeSysfs::add_node(const std::string &node, const std::string &usb_port, const std::string &serial, bool usb,
                         unsigned interface, const std::string &vendor, const std::string &product) {
    namespace fs = std::filesystem;
    const fs::path device = root_ / "devices" / "pci0000:00" / "usb1" / usb_port;
    const std::string interface_name = usb_port + ":1." + std::to_string(interface);
    const fs::path interface_dir = device / interface_name;
    const fs::path node_dir = interface_dir / "usbmisc" / node;
    fs::create_directories(node_dir);
    // The target resolves from node_dir: three levels up is the device folder, then down into the
    // interface again.
    fs::create_directory_symlink("../../../" + interface_name, node_dir / "device");
    fs::create_directory_symlink(fs::relative(node_dir, root_ / "class" / "usbmisc"),
                                 root_ / "class" / "usbmisc" / node);
    char number[8];
    // Two hex digits: interface 1 becomes "01", 10 becomes "0a".
    std::snprintf(number, sizeof number, "%02x\n", interface);
    std::ofstream(interface_dir / "bInterfaceNumber") << number;
    if (usb) {
        std::ofstream(device / "idVendor") << vendor << "\n";
        std::ofstream(device / "idProduct") << product << "\n";
    }
    if (!serial.empty()) {
        std::ofstream(device / "serial") << serial << "\n";
    }
}

// Removes the link itself, not what it points to; the device folders stay.
void FakeSysfs::remove_node(const std::string &node) { std::filesystem::remove(root_ / "class" / "usbmisc" / node); }

}  // namespace meterio::test
