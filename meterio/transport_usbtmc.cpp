#include "meterio/transport_usbtmc.h"

#include "meterio/address.h"
#include "meterio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace meterio {

namespace {

// The driver refuses time-outs below this.
constexpr std::uint32_t kMinTimeoutMs = 100;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

bool is_node_name(std::string_view name) {
    constexpr std::string_view prefix = "usbtmc";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// First line of a small sysfs attribute, without trailing white space.
bool read_attribute(const std::string &path, std::string &value) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    std::array<char, 256> buffer{};
    const auto n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
        return false;
    }
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    value.assign(text);
    return true;
}

// The USB device of a node is the parent of the interface that device/ names.
bool usb_device_serial(const std::string &class_dir, const std::string &name, std::string &serial) {
    const std::string link = class_dir + "/" + name + "/device";
    std::unique_ptr<char, FreeDeleter> interface(::realpath(link.c_str(), nullptr));
    if (!interface) {
        return false;
    }
    std::string device(interface.get());
    const auto slash = device.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    device.resize(slash);
    std::string vendor;
    if (!read_attribute(device + "/idVendor", vendor) || vendor.empty()) {
        return false;  // not a USB device
    }
    return read_attribute(device + "/serial", serial) && is_valid_serial(serial);
}

class UsbtmcChannel final : public Channel {
public:
    UsbtmcChannel(UsbtmcSystem &system, int fd) : system_(system), fd_(fd) {}
    UsbtmcChannel(const UsbtmcChannel &) = delete;
    UsbtmcChannel &operator=(const UsbtmcChannel &) = delete;
    ~UsbtmcChannel() override { system_.close(fd_); }

    // The driver's default is end-of-message on; made explicit so that
    // eom_ is known.
    MioError start(std::chrono::milliseconds timeout) {
        if (const auto r = set_eom(true); r != MIO_OK) {
            return r;
        }
        return set_timeout(timeout);
    }

    MioError write(std::span<const std::byte> piece, bool end) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        if (end != eom_) {
            if (const auto r = set_eom(end); r != MIO_OK) {
                return r;
            }
        }
        // One write() is one message piece; the driver splits it into
        // transfers and sets end-of-message on the last one when enabled.
        const auto n = system_.write(fd_, piece.data(), piece.size());
        if (n < 0) {
            return from_errno();
        }
        return static_cast<std::size_t>(n) == piece.size() ? MIO_OK : MIO_ERR_IO;
    }

    // The driver reads one in-transfer per read() into the buffer given, so
    // there is nothing to gain from expect.
    MioError read(std::span<std::byte> into, std::size_t /*expect*/, InTransfer &got) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        const auto size = std::min<std::size_t>(into.size(), INT_MAX);
        const auto n = system_.read(fd_, into.data(), size);
        if (n < 0) {
            return from_errno();
        }
        if (n == 0) {
            return MIO_ERR_PROTOCOL;  // a transfer without data cannot be told apart from a broken one
        }
        std::uint8_t attributes = 0;
        if (system_.ioctl(fd_, USBTMC_IOCTL_MSG_IN_ATTR, &attributes) != 0) {
            return from_errno();
        }
        got = InTransfer{static_cast<std::size_t>(n), (attributes & 0x01u) != 0};
        return MIO_OK;
    }

    MioError clear() override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        return system_.ioctl(fd_, USBTMC_IOCTL_CLEAR, nullptr) == 0 ? MIO_OK : from_errno();
    }

    MioError set_timeout(std::chrono::milliseconds timeout) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        const auto ms = std::clamp<std::int64_t>(timeout.count(), kMinTimeoutMs, UINT32_MAX);
        auto value = static_cast<std::uint32_t>(ms);
        return system_.ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &value) == 0 ? MIO_OK : from_errno();
    }

private:
    MioError set_eom(bool end) {
        std::uint8_t value = end ? 1 : 0;
        if (system_.ioctl(fd_, USBTMC_IOCTL_EOM_ENABLE, &value) != 0) {
            return from_errno();
        }
        eom_ = end;
        return MIO_OK;
    }

    MioError from_errno() {
        switch (errno) {
        case ETIMEDOUT:
            return MIO_ERR_TIMEOUT;
        case ENODEV:
        case ESHUTDOWN:
            gone_ = true;
            return MIO_ERR_DISCONNECTED;
        default:
            return MIO_ERR_IO;
        }
    }

    UsbtmcSystem &system_;
    int fd_;
    bool eom_ = true;
    bool gone_ = false;
};

}  // namespace

UsbtmcTransport::UsbtmcTransport(UsbtmcSystem &system, std::string class_dir, std::string dev_dir)
    : system_(system), class_dir_(std::move(class_dir)), dev_dir_(std::move(dev_dir)) {}

std::string_view UsbtmcTransport::name() const {
    return kUsbtmcTransport;
}

MioError UsbtmcTransport::nodes(std::vector<Node> &found) const {
    UniqueDir dir(::opendir(class_dir_.c_str()));
    if (!dir) {
        // No usbmisc class: the driver is not loaded, so there is no device.
        return errno == ENOENT || errno == ENOTDIR ? MIO_OK : MIO_ERR_IO;
    }
    std::vector<Node> nodes;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return MIO_ERR_IO;
            }
            break;
        }
        std::string name = entry->d_name;
        std::string serial;
        if (is_node_name(name) && usb_device_serial(class_dir_, name, serial)) {
            nodes.push_back(Node{std::move(name), std::move(serial)});
        }
    }
    std::sort(nodes.begin(), nodes.end(), [](const Node &a, const Node &b) { return a.name < b.name; });
    found = std::move(nodes);
    return MIO_OK;
}

MioError UsbtmcTransport::list(std::vector<std::string> &serials) {
    std::vector<Node> found;
    if (const auto r = nodes(found); r != MIO_OK) {
        return r;
    }
    for (auto &node : found) {
        if (std::find(serials.begin(), serials.end(), node.serial) == serials.end()) {
            serials.push_back(std::move(node.serial));
        }
    }
    return MIO_OK;
}

MioError UsbtmcTransport::open(std::string_view serial, std::chrono::milliseconds timeout,
                               std::unique_ptr<Channel> &channel) {
    std::vector<Node> found;
    if (const auto r = nodes(found); r != MIO_OK) {
        return r;
    }
    const auto node = std::find_if(found.begin(), found.end(), [&](const Node &n) { return n.serial == serial; });
    if (node == found.end()) {
        return MIO_ERR_NOT_FOUND;
    }
    const std::string path = dev_dir_ + "/" + node->name;
    const int fd = system_.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENODEV ? MIO_ERR_NOT_FOUND : MIO_ERR_OPEN;
    }
    std::unique_ptr<UsbtmcChannel> opened(new (std::nothrow) UsbtmcChannel(system_, fd));
    if (!opened) {
        system_.close(fd);
        return MIO_ERR_NO_MEMORY;
    }
    if (const auto r = opened->start(timeout); r != MIO_OK) {
        return r == MIO_ERR_DISCONNECTED ? MIO_ERR_NOT_FOUND : MIO_ERR_OPEN;
    }
    channel = std::move(opened);
    return MIO_OK;
}

}  // namespace meterio
