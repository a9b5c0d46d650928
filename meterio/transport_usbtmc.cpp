/*
 * Finds USB instruments by reading sysfs and opens the device node that belongs to a serial
 * number. nodes scans the class directory and describe_node fills in one Node per usable entry.
 * Nothing is cached: list and choose each scan again, so an instrument that comes back under
 * another node number is still found. open, holder and usb_ids all go through choose and therefore
 * apply the same rule for picking an interface. open locks the node before it starts the channel
 * and hands the channel over only after the start has succeeded.
 */
#include "meterio/transport_usbtmc.h"

#include "meterio/address.h"
#include "meterio/unique_fd.h"
#include "meterio/usbtmc_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>

namespace meterio {

namespace {

using Node = UsbtmcTransport::Node;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// "usbtmc<N>" -> N.
bool node_number(std::string_view name, unsigned long &number) {
    constexpr std::string_view prefix = "usbtmc";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) {
        return false;
    }
    const auto digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc{} && end == digits.data() + digits.size();
}

// First line of a small sysfs attribute, without trailing white space.
bool read_attribute(const std::string &path, std::string &value) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    std::array<char, 256> buffer{};
    // One read of at most 256 bytes; anything longer is cut there. An empty attribute succeeds
    // with an empty value, so callers check the content themselves.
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

// sysfs writes ids and numbers as bare hexadecimal digits ("1d6b", "00").
template <typename Number>
bool hex_attribute(std::string_view text, unsigned max, Number &value) {
    unsigned parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || parsed > max) {
        return false;
    }
    value = static_cast<Number>(parsed);
    return true;
}

// The node's device/ link names its USB interface, whose parent is the USB
// device with the serial number.
bool describe_node(const std::string &class_dir, Node &node) {
    const std::string link = class_dir + "/" + node.name + "/device";
    // realpath resolves the link to the real directory, so cutting the last component gives the
    // true parent: ".../1-2/1-2:1.0" becomes ".../1-2". The string it allocates must be released
    // with free, hence the deleter.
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
    if (!read_attribute(device + "/idVendor", vendor) || !hex_attribute(vendor, 0xffff, node.vendor)) {
        return false;  // not a USB device
    }
    std::string product;
    if (read_attribute(device + "/idProduct", product)) {
        // The result is ignored on purpose of the default: a product id that cannot be parsed
        // stays 0 and the node is still listed.
        hex_attribute(product, 0xffff, node.product);
    }
    // A node without a valid serial number is dropped, since callers select instruments by that
    // number alone.
    if (!read_attribute(device + "/serial", node.serial) || !is_valid_serial(node.serial)) {
        return false;
    }
    // Two hexadecimal digits; without them the node sorts after the others.
    std::string number;
    node.interface = 0x100;
    if (read_attribute(std::string(interface.get()) + "/bInterfaceNumber", number)) {
        hex_attribute(number, 0xff, node.interface);
    }
    node.device = std::move(device);
    return true;
}

// Compares device paths, not nodes: two interfaces of one instrument share a path and are no
// duplicate, while two instruments with equal serial numbers differ in it.
bool same_serial_on_two_devices(const std::vector<Node> &nodes, std::string_view serial) {
    const Node *first = nullptr;
    for (const auto &node : nodes) {
        if (node.serial != serial) {
            continue;
        }
        if (first == nullptr) {
            first = &node;
        } else if (node.device != first->device) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Keeps a reference to system and passes it on to the channels, so system must outlive this
// object.
UsbtmcTransport::UsbtmcTransport(UsbtmcSystem &system, std::string class_dir, std::string dev_dir)
    : system_(system),
      class_dir_(std::move(class_dir)),
      dev_dir_(std::move(dev_dir)) {}

std::string_view UsbtmcTransport::name() const { return kUsbtmcTransport; }

MioError UsbtmcTransport::nodes(std::vector<Node> &found) const {
    found.clear();
    UniqueDir dir(::opendir(class_dir_.c_str()));
    if (!dir) {
        // No usbmisc class: the driver is not loaded, so there is no device.
        return errno == ENOENT || errno == ENOTDIR ? MIO_OK : MIO_ERR_IO;
    }
    std::vector<Node> nodes;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and it
        // does so only if cleared before each call.
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return MIO_ERR_IO;
            }
            break;
        }
        Node node;
        node.name = entry->d_name;
        if (node_number(node.name, node.number) && describe_node(class_dir_, node)) {
            nodes.push_back(std::move(node));
        }
    }
    // Directory order is arbitrary. Sorting by number rather than by name puts usbtmc2 before
    // usbtmc10 and keeps the order of list stable.
    std::sort(nodes.begin(), nodes.end(), [](const Node &a, const Node &b) { return a.number < b.number; });
    // The caller's vector is filled only after a complete scan; on an error it stays empty.
    found = std::move(nodes);
    return MIO_OK;
}

MioError UsbtmcTransport::list(std::vector<std::string> &serials) {
    std::vector<Node> found;
    if (const auto r = nodes(found); r != MIO_OK) {
        return r;
    }
    MioError result = MIO_OK;
    for (const auto &node : found) {
        // Appends to what the vector already holds. A serial number present there is skipped, so
        // several interfaces of one instrument give one entry.
        if (std::find(serials.begin(), serials.end(), node.serial) != serials.end()) {
            continue;
        }
        if (same_serial_on_two_devices(found, node.serial)) {
            result = MIO_ERR_DUPLICATE;
        }
        serials.push_back(node.serial);
    }
    return result;
}

MioError UsbtmcTransport::choose(std::string_view serial, Node &chosen) const {
    std::vector<Node> found;
    if (const auto r = nodes(found); r != MIO_OK) {
        return r;
    }
    // A device with several usbtmc interfaces is reached through the first.
    const Node *first = nullptr;
    for (const auto &node : found) {
        // The lowest interface number wins, with the lower node number on a tie. An unknown
        // interface is 0x100, above the largest real value 0xff, so it is taken only when no known
        // one exists.
        if (node.serial == serial && (first == nullptr || node.interface < first->interface)) {
            first = &node;
        }
    }
    if (first == nullptr) {
        return MIO_ERR_NOT_FOUND;
    }
    if (same_serial_on_two_devices(found, serial)) {
        return MIO_ERR_DUPLICATE;  // which one is meant cannot be known
    }
    chosen = *first;
    return MIO_OK;
}

MioError UsbtmcTransport::open(std::string_view serial, std::chrono::milliseconds timeout,
                               std::unique_ptr<Channel> &channel) {
    Node chosen;
    if (const auto r = choose(serial, chosen); r != MIO_OK) {
        return r;
    }
    const std::string path = dev_dir_ + "/" + chosen.name;
    const int fd = system_.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // The node can vanish between the scan and this call; those errors count as not found,
        // like a serial number that was never there.
        switch (errno) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return MIO_ERR_NOT_FOUND;
        case EACCES:
        case EPERM:
            return MIO_ERR_ACCESS;
        default:
            return MIO_ERR_OPEN;
        }
    }
    // Unknown interface numbers (0x100) are left to the kernel's clear.
    const unsigned interface = chosen.interface < 0x100 ? chosen.interface : 0;
    std::unique_ptr<UsbtmcChannel> opened(new (std::nothrow) UsbtmcChannel(system_, fd, interface));
    if (!opened) {
        // Without a channel object nothing else holds fd, so it is closed here; this is the only
        // path that closes it by hand.
        system_.close(fd);
        return MIO_ERR_NO_MEMORY;
    }
    // Before the clear at open: it would abort the holder's transfer.
    if (const auto r = system_.lock(fd); r != MIO_OK) {
        return r == MIO_ERR_IN_USE ? r : MIO_ERR_OPEN;
    }
    switch (const auto r = opened->start(timeout)) {
    case MIO_OK:
        break;
    // An instrument unplugged during the start is reported as not found, because the caller never
    // had a channel that could be disconnected.
    case MIO_ERR_DISCONNECTED:
        return MIO_ERR_NOT_FOUND;
    case MIO_ERR_DRIVER:
    case MIO_ERR_NO_MEMORY:
        return r;
    default:
        return MIO_ERR_OPEN;
    }
    channel = std::move(opened);
    return MIO_OK;
}

// False covers a failed scan, an unknown serial number and a duplicate one, as well as whatever
// lock_holder answers false to.
bool UsbtmcTransport::holder(std::string_view serial, LockHolder &who) {
    Node chosen;
    if (choose(serial, chosen) != MIO_OK) {
        return false;
    }
    const std::string path = dev_dir_ + "/" + chosen.name;
    return system_.lock_holder(path.c_str(), who);
}

bool UsbtmcTransport::usb_ids(std::string_view serial, MioUsbIds &ids) {
    Node chosen;
    if (choose(serial, chosen) != MIO_OK) {
        return false;
    }
    ids.vendorId = chosen.vendor;
    ids.productId = chosen.product;
    // The internal marker 0x100 must not leave this class as an interface number; callers get -1
    // for unknown.
    ids.interfaceNumber = chosen.interface < 0x100 ? static_cast<std::int32_t>(chosen.interface) : -1;
    return true;
}

}  // namespace meterio
