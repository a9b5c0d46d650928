// A stand-in for the kernel usbtmc driver and one instrument behind each
// node, following the driver's documented behaviour: one write() is one
// out-message piece whose end-of-message bit follows USBTMC_IOCTL_EOM_ENABLE;
// one read() returns one in-transfer of at most the size asked for and
// USBTMC_IOCTL_MSG_IN_ATTR bit 0 tells whether it ended the message; a read
// with no reply pending fails with ETIMEDOUT; USBTMC_IOCTL_CLEAR drops
// pending messages; an unplugged device fails every call with ENODEV.
#pragma once

#include "meterio/usbtmc_system.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace meterio::test {

struct FakeInstrument {
    std::string node;  // full path the library opens, e.g. "<dev>/usbtmc3"
    // Reply to a complete out-message, or nothing.
    std::function<std::vector<std::string>(const std::string &message)> respond;
    std::size_t max_transfer = std::numeric_limits<std::size_t>::max();  // bytes per in-transfer
    std::int64_t unplug_after_read_bytes = -1;  // >= 0: ENODEV once that many bytes were read
    bool zero_length_transfer = false;          // the next read returns 0

    // What happened, for the test to look at.
    bool plugged = true;
    bool eom = true;
    std::uint32_t timeout_ms = 5000;
    std::string partial;                 // out-message being assembled
    std::vector<std::string> messages;   // complete out-messages
    std::vector<bool> write_eom;         // end-of-message bit of each write()
    std::deque<std::string> replies;     // queued in-messages
    std::size_t reply_pos = 0;
    std::uint8_t last_in_attr = 0;
    std::int64_t read_bytes = 0;
    int clears = 0;
    int reads = 0;
};

class FakeUsbtmcDriver final : public UsbtmcSystem {
public:
    FakeInstrument &add(FakeInstrument instrument);

    int open(const char *path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buffer, std::size_t size) override;
    ssize_t write(int fd, const void *data, std::size_t size) override;
    int ioctl(int fd, unsigned long request, void *argument) override;

    int open_descriptors() const { return static_cast<int>(open_.size()); }

private:
    FakeInstrument *by_fd(int fd);

    std::deque<FakeInstrument> instruments_;
    std::map<int, FakeInstrument *> open_;
    int next_fd_ = 100;
};

// A sysfs-like tree: <root>/class/usbmisc/<node> links to the node's folder
// below the USB interface, whose device/ link names the interface; the
// interface's parent is the USB device with serial, idVendor and idProduct.
class FakeSysfs {
public:
    explicit FakeSysfs(std::filesystem::path root);
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs &) = delete;
    FakeSysfs &operator=(const FakeSysfs &) = delete;

    // serial empty: the device has no serial attribute. usb = false: the
    // parent is not a USB device (no idVendor).
    void add_node(const std::string &node, const std::string &usb_port, const std::string &serial,
                  bool usb = true);

    std::string class_dir() const { return (root_ / "class" / "usbmisc").string(); }
    std::string dev_dir() const { return (root_ / "dev").string(); }

private:
    std::filesystem::path root_;
};

}  // namespace meterio::test
