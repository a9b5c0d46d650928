// A stand-in for the kernel usbtmc driver and one instrument behind each
// node, following the driver's source:
// - one write() is one out-message piece whose end-of-message bit follows
//   USBTMC_IOCTL_EOM_ENABLE;
// - Linux 4.20+: one read() sends a request with a new tag and returns one
//   in-transfer of at most the size asked for; USBTMC_IOCTL_MSG_IN_ATTR
//   bit 0 tells whether it ended the message. The driver takes the
//   transfer's first 4096 bytes (header included) in one buffer. A transfer
//   with another tag (a late answer to an earlier request) or longer than
//   asked for is dropped after those 4096 bytes: read() returns 0, and what
//   is left of it in bulk-IN makes further reads return 0 too. The
//   attributes stay those of the read before, except that an over-long
//   transfer's own are taken before it is refused.
//   The tag belongs to the device and survives close and open;
// - Linux 4.19: one read() asks for at most 2033 bytes per request, reads
//   each transfer into a 2048-byte buffer and goes on until the count or
//   end of message; a dropped transfer loses what the read had so far;
// - the instrument ends a transfer that is a whole number of 512-byte
//   packets with a zero-length packet. The driver leaves it in bulk-IN when
//   the transfer filled its buffers exactly without its payload ending
//   there (4.20+: payloads 4096k-15 to 4096k-13, k >= 2 only with the
//   posted fix; 4.19: a 2048-byte transfer). The next read() receives it
//   ("too small first packet") and returns 0, its own request still out.
//   USBTMC_IOCTL_READ reads bulk-IN without a request (4.20+);
// - a request the instrument has nothing for stays with the instrument,
//   which answers it once a reply is there; the read fails with ETIMEDOUT;
// - USBTMC_IOCTL_CLEAR sends INITIATE_CLEAR to interface 0 (an instrument
//   on another interface refuses it: EPIPE) and drops what the instrument
//   holds; bulk-IN is read empty only when the instrument reports data
//   pending in CHECK_CLEAR_STATUS; then the bulk-OUT halt is cleared, not
//   the bulk-IN one. USBTMC_IOCTL_CTRL_REQUEST carries INITIATE_CLEAR and
//   CHECK_CLEAR_STATUS to the interface named in wIndex;
// - a halted (stalled) bulk-IN fails every read with EPIPE until
//   USBTMC_IOCTL_CLEAR_IN_HALT;
// - an unplug fails the transfer in flight (ESHUTDOWN, EPROTO, ENOENT,
//   ETIMEDOUT), and once the driver has noticed it every call fails with
//   ENODEV and poll() reports a hang-up. After a failed write, 4.20+ poll()
//   reports POLLERR at once until the next write, so it does not wait;
// - flock() on the node: one holder at a time;
// - unknown ioctls fail with EBADRQC; before Linux 4.20 there is no
//   API_VERSION and no MSG_IN_ATTR, before 4.19 no EOM_ENABLE and no
//   GET/SET_TIMEOUT. SET_TIMEOUT refuses a value below 100 ms (EINVAL).
#pragma once

#include "meterio/usbtmc_system.h"
#include "tests/support/temp_folder.h"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace meterio::test {

enum class FakeKernel { linux_4_18, linux_4_19, linux_4_20 };

struct FakeInstrument {
    std::string node;  // full path the library opens, e.g. "<dev>/usbtmc3"
    // Reply to a complete out-message, or nothing.
    std::function<std::vector<std::string>(const std::string &message)> respond;
    std::size_t max_transfer = std::numeric_limits<std::size_t>::max();  // bytes per in-transfer
    unsigned interface = 0;                                              // bInterfaceNumber of its usbtmc interface
    bool end_packets = true;            // zero-length packet after whole packets (the class rule)
    bool clear_reports_pending = true;  // CHECK_CLEAR_STATUS says when bulk-IN holds data
    int stall_in_at_read = 0;           // the n-th read() (1-based) finds bulk-IN halted
    int open_errno = 0;                 // open() fails so (EACCES: node permissions)
    bool answer_late = false;           // the next answer arrives after the read timed out
    bool answer_too_long = false;       // the next answer announces more than was asked for
    int fail_next_read = 0;             // the next read() fails so (EINTR) before any request
    int clear_errno = 0;                // USBTMC_IOCTL_CLEAR fails so (EPERM, EPIPE, ETIMEDOUT)
    int halt_errno = 0;                 // clearing an endpoint halt fails so
    // The n-th USBTMC_IOCTL_SET_TIMEOUT (1-based) fails with timeout_errno
    // and leaves the time-out as it was; ENODEV unplugs the device there.
    int refuse_set_timeout_at = 0;
    int timeout_errno = EINVAL;
    // Unplug: once this many bytes were read, the transfer in flight fails
    // with unplug_errno; the driver notices at once, or only while the
    // library waits in poll() when unplug_noticed_late.
    std::int64_t unplug_after_read_bytes = -1;
    int unplug_errno = ESHUTDOWN;
    bool unplug_noticed_late = false;

    // What happened, for the test to look at.
    bool plugged = true;  // still on the bus
    bool zombie = false;  // the driver has let go of it: ENODEV
    bool eom = true;      // settings of the file opened last
    std::uint32_t timeout_ms = 5000;
    std::string partial;                // out-message being assembled
    std::vector<std::string> messages;  // complete out-messages
    std::vector<bool> write_eom;        // end-of-message bit of each write()
    std::deque<std::string> replies;    // in-messages the instrument holds
    std::size_t reply_pos = 0;
    std::int64_t read_bytes = 0;
    int clears = 0;  // USBTMC_IOCTL_CLEAR calls and INITIATE_CLEARs, failed ones included
    int halts = 0;   // CLEAR_OUT_HALT and CLEAR_IN_HALT calls
    int in_halt_clears = 0;
    int raw_reads = 0;         // USBTMC_IOCTL_READ calls
    int set_timeouts = 0;      // USBTMC_IOCTL_SET_TIMEOUT calls, refused ones included
    int end_packets_left = 0;  // zero-length packets the driver left in bulk-IN
    bool in_halted = false;
    int out_status = 0;  // 4.20+: the failed write's status, until the next write
    int lock_fd = -1;    // the descriptor holding the node's flock
    int reads = 0;
    int polls = 0;
    bool signals_held_in_read = true;  // SIGINT was blocked during every read()

    // Inside the device and the bulk-in endpoint.
    struct Transfer {
        std::uint8_t tag = 0;
        std::string data;
        bool end = false;
        bool too_long = false;
        // Not a transfer but what bulk-IN holds beyond one: a zero-length
        // packet, or raw bytes of a transfer the driver dropped part of.
        bool end_packet = false;
        std::size_t raw = 0;
    };
    std::uint8_t next_tag = 1;
    std::deque<std::pair<std::uint8_t, std::size_t>> requests;  // tag, size: not answered yet
    std::deque<Transfer> bulk_in;
    std::uint8_t last_attributes = 0;
};

class FakeUsbtmcDriver final : public UsbtmcSystem {
public:
    FakeKernel kernel = FakeKernel::linux_4_20;
    bool end_packet_fix = false;  // the fix posted in October 2026 (4.20+)
    int unknown_ioctl_errno = EBADRQC;

    FakeInstrument &add(FakeInstrument instrument);

    int open(const char *path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buffer, std::size_t size) override;
    ssize_t write(int fd, const void *data, std::size_t size) override;
    int ioctl(int fd, unsigned long request, void *argument) override;
    int poll(int fd, short events, int timeout_ms, short &revents) override;
    void pause(int timeout_ms) override;
    MioError lock(int fd) override;
    bool lock_holder(const char *path, LockHolder &holder) override;

    int open_descriptors() const { return static_cast<int>(open_.size()); }
    int pauses = 0;

private:
    FakeInstrument *by_fd(int fd);
    bool known(unsigned long request) const;
    ssize_t read_current(FakeInstrument &in, void *buffer, std::size_t size);
    ssize_t read_legacy(FakeInstrument &in, void *buffer, std::size_t size);
    int raw_read(FakeInstrument &in, void *argument);
    int control_request(FakeInstrument &in, void *argument);
    bool leave_end_packet(FakeInstrument &in, std::size_t payload) const;

    std::deque<FakeInstrument> instruments_;
    std::map<int, FakeInstrument *> open_;
    int next_fd_ = 100;
};

// A sysfs-like tree: <root>/class/usbmisc/<node> links to the node's folder
// below the USB interface, whose device/ link names the interface; the
// interface's parent is the USB device with serial, idVendor and idProduct.
class FakeSysfs {
public:
    FakeSysfs();

    // serial empty: the device has no serial attribute. usb = false: the
    // parent is not a USB device (no idVendor). Nodes of one usb_port
    // belong to one USB device, one interface each; ids as sysfs writes
    // them ("1ab1").
    void add_node(const std::string &node, const std::string &usb_port, const std::string &serial, bool usb = true,
                  unsigned interface = 0, const std::string &vendor = "1ab1", const std::string &product = "0588");
    void remove_node(const std::string &node);

    std::string class_dir() const { return (root_ / "class" / "usbmisc").string(); }
    std::string dev_dir() const { return (root_ / "dev").string(); }

private:
    testsupport::TempFolder folder_;
    std::filesystem::path root_ = folder_.path();
};

}  // namespace meterio::test
