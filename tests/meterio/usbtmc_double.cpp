#include "tests/meterio/usbtmc_double.h"

#include "meterio/usbtmc_ioctl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace meterio::test {

namespace {

// The instrument answers the requests it holds while it has reply bytes.
void serve(FakeInstrument &in) {
    while (!in.requests.empty() && !in.replies.empty()) {
        std::size_t room = in.max_transfer;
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
        if (in.reply_pos == reply.size()) {
            transfer.end = true;
            in.replies.pop_front();
            in.reply_pos = 0;
        }
        in.bulk_in.push_back(std::move(transfer));
    }
}

}  // namespace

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
    if (it->second->zombie) {
        errno = ENODEV;
        return nullptr;
    }
    return it->second;
}

bool FakeUsbtmcDriver::known(unsigned long request) const {
    switch (request) {
    case USBTMC_IOCTL_CLEAR:
    case USBTMC_IOCTL_CLEAR_OUT_HALT:
    case USBTMC_IOCTL_CLEAR_IN_HALT:
        return true;
    case USBTMC_IOCTL_GET_TIMEOUT:
    case USBTMC_IOCTL_SET_TIMEOUT:
    case USBTMC_IOCTL_EOM_ENABLE:
        return kernel != FakeKernel::linux_4_18;
    case USBTMC_IOCTL_API_VERSION:
    case USBTMC_IOCTL_MSG_IN_ATTR:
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
        instrument.eom = true;
        instrument.timeout_ms = 5000;
        instrument.last_attributes = 0;
        open_[next_fd_] = &instrument;
        return next_fd_++;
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
    if (!in->plugged) {
        errno = in->unplug_errno;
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
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, SIGINT) != 1) {
        in->signals_held_in_read = false;
    }
    if (in->fail_next_read != 0) {
        errno = in->fail_next_read;
        in->fail_next_read = 0;
        return -1;
    }
    if (in->unplug_after_read_bytes >= 0 && in->read_bytes >= in->unplug_after_read_bytes) {
        in->plugged = false;
        in->zombie = !in->unplug_noticed_late;
    }
    if (!in->plugged) {
        errno = in->unplug_errno;
        return -1;
    }
    size = std::min<std::size_t>(size, INT_MAX);
    const std::uint8_t tag = in->next_tag;
    in->next_tag = in->next_tag == 255 ? 1 : in->next_tag + 1;
    in->requests.emplace_back(tag, size);
    serve(*in);
    if (in->answer_late) {
        in->answer_late = false;
        errno = ETIMEDOUT;
        return -1;
    }
    if (in->bulk_in.empty()) {
        errno = ETIMEDOUT;  // the request stays with the instrument
        return -1;
    }
    FakeInstrument::Transfer transfer = std::move(in->bulk_in.front());
    in->bulk_in.pop_front();
    if (transfer.tag != tag || transfer.too_long) {
        return 0;  // dropped; the attributes stay as they were
    }
    std::memcpy(buffer, transfer.data.data(), transfer.data.size());
    in->read_bytes += static_cast<std::int64_t>(transfer.data.size());
    in->last_attributes = transfer.end ? kUsbtmcEndOfMessage : 0;
    return static_cast<ssize_t>(transfer.data.size());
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
        if (value > 1) {
            errno = EINVAL;
            return -1;
        }
        in->eom = value == 1;
        return 0;
    }
    case USBTMC_IOCTL_SET_TIMEOUT: {
        const auto value = *static_cast<std::uint32_t *>(argument);
        if (value < kUsbtmcMinTimeoutMs) {
            errno = EINVAL;
            return -1;
        }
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
        in->partial.clear();
        in->replies.clear();
        in->reply_pos = 0;
        in->requests.clear();
        in->bulk_in.clear();
        return 0;
    case USBTMC_IOCTL_CLEAR_OUT_HALT:
    case USBTMC_IOCTL_CLEAR_IN_HALT:
        ++in->halts;
        if (!in->plugged || in->halt_errno != 0) {
            errno = in->plugged ? in->halt_errno : in->unplug_errno;
            return -1;
        }
        return 0;
    default:
        errno = unknown_ioctl_errno;
        return -1;
    }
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
    if (!in.plugged) {
        in.zombie = true;  // the driver learns of the unplug while we wait
    }
    if (in.zombie) {
        revents = POLLHUP | POLLERR;
        return 1;
    }
    return 0;  // nothing happens in the double while the caller would wait
}

FakeSysfs::FakeSysfs() {
    std::filesystem::create_directories(root_ / "class" / "usbmisc");
    std::filesystem::create_directories(root_ / "dev");
}

void FakeSysfs::add_node(const std::string &node, const std::string &usb_port, const std::string &serial,
                         bool usb, unsigned interface) {
    namespace fs = std::filesystem;
    const fs::path device = root_ / "devices" / "pci0000:00" / "usb1" / usb_port;
    const std::string interface_name = usb_port + ":1." + std::to_string(interface);
    const fs::path interface_dir = device / interface_name;
    const fs::path node_dir = interface_dir / "usbmisc" / node;
    fs::create_directories(node_dir);
    fs::create_directory_symlink("../../../" + interface_name, node_dir / "device");
    fs::create_directory_symlink(fs::relative(node_dir, root_ / "class" / "usbmisc"),
                                 root_ / "class" / "usbmisc" / node);
    char number[8];
    std::snprintf(number, sizeof number, "%02x\n", interface);
    std::ofstream(interface_dir / "bInterfaceNumber") << number;
    if (usb) {
        std::ofstream(device / "idVendor") << "1ab1\n";
        std::ofstream(device / "idProduct") << "0588\n";
    }
    if (!serial.empty()) {
        std::ofstream(device / "serial") << serial << "\n";
    }
}

void FakeSysfs::remove_node(const std::string &node) {
    std::filesystem::remove(root_ / "class" / "usbmisc" / node);
}

}  // namespace meterio::test
