#include "tests/meterio/usbtmc_double.h"

#include <linux/usb/tmc.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace meterio::test {

FakeInstrument &FakeUsbtmcDriver::add(FakeInstrument instrument) {
    instruments_.push_back(std::move(instrument));
    return instruments_.back();
}

FakeInstrument *FakeUsbtmcDriver::by_fd(int fd) {
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return nullptr;
    }
    if (!it->second->plugged) {
        errno = ENODEV;
        return nullptr;
    }
    return it->second;
}

int FakeUsbtmcDriver::open(const char *path, int /*flags*/) {
    for (auto &instrument : instruments_) {
        if (instrument.node == path) {
            if (!instrument.plugged) {
                errno = ENODEV;
                return -1;
            }
            open_[next_fd_] = &instrument;
            return next_fd_++;
        }
    }
    errno = ENOENT;
    return -1;
}

int FakeUsbtmcDriver::close(int fd) {
    if (open_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

ssize_t FakeUsbtmcDriver::write(int fd, const void *data, std::size_t size) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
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
    }
    return static_cast<ssize_t>(size);
}

ssize_t FakeUsbtmcDriver::read(int fd, void *buffer, std::size_t size) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
    ++in->reads;
    if (in->zero_length_transfer) {
        in->zero_length_transfer = false;
        in->last_in_attr = 0;
        return 0;
    }
    if (in->replies.empty()) {
        errno = ETIMEDOUT;  // the instrument has nothing to say
        return -1;
    }
    const std::string &reply = in->replies.front();
    auto n = std::min({size, in->max_transfer, reply.size() - in->reply_pos});
    if (in->unplug_after_read_bytes >= 0) {
        const auto left = in->unplug_after_read_bytes - in->read_bytes;
        if (left <= 0) {
            in->plugged = false;
            errno = ENODEV;
            return -1;
        }
        n = std::min(n, static_cast<std::size_t>(left));
    }
    std::memcpy(buffer, reply.data() + in->reply_pos, n);
    in->reply_pos += n;
    in->read_bytes += static_cast<std::int64_t>(n);
    in->last_in_attr = 0;
    if (in->reply_pos == reply.size()) {
        in->last_in_attr = 1;
        in->replies.pop_front();
        in->reply_pos = 0;
    }
    return static_cast<ssize_t>(n);
}

int FakeUsbtmcDriver::ioctl(int fd, unsigned long request, void *argument) {
    FakeInstrument *in = by_fd(fd);
    if (in == nullptr) {
        return -1;
    }
    switch (request) {
    case USBTMC_IOCTL_EOM_ENABLE: {
        const auto value = *static_cast<std::uint8_t *>(argument);
        if (value > 1) {
            errno = EINVAL;
            return -1;
        }
        in->eom = value == 1;
        return 0;
    }
    case USBTMC_IOCTL_SET_TIMEOUT: {
        const auto value = *static_cast<std::uint32_t *>(argument);
        if (value < 100) {
            errno = EINVAL;
            return -1;
        }
        in->timeout_ms = value;
        return 0;
    }
    case USBTMC_IOCTL_MSG_IN_ATTR:
        *static_cast<std::uint8_t *>(argument) = in->last_in_attr;
        return 0;
    case USBTMC_IOCTL_CLEAR:
        ++in->clears;
        in->partial.clear();
        in->replies.clear();
        in->reply_pos = 0;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

FakeSysfs::FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "class" / "usbmisc");
    std::filesystem::create_directories(root_ / "dev");
}

FakeSysfs::~FakeSysfs() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void FakeSysfs::add_node(const std::string &node, const std::string &usb_port, const std::string &serial,
                         bool usb) {
    namespace fs = std::filesystem;
    const fs::path device = root_ / "devices" / "pci0000:00" / "usb1" / usb_port;
    const fs::path interface = device / (usb_port + ":1.0");
    const fs::path node_dir = interface / "usbmisc" / node;
    fs::create_directories(node_dir);
    fs::create_directory_symlink("../../../" + usb_port + ":1.0", node_dir / "device");
    fs::create_directory_symlink(fs::relative(node_dir, root_ / "class" / "usbmisc"),
                                 root_ / "class" / "usbmisc" / node);
    if (usb) {
        std::ofstream(device / "idVendor") << "1ab1\n";
        std::ofstream(device / "idProduct") << "0588\n";
    }
    if (!serial.empty()) {
        std::ofstream(device / "serial") << serial << "\n";
    }
}

}  // namespace meterio::test
