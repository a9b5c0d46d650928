// Instruments of the Linux kernel usbtmc driver: found through sysfs by the
// USB serial number, reached through their /dev node.
#pragma once

#include "meterio/transport.h"
#include "meterio/usbtmc_system.h"

#include <cstdint>
#include <string>

namespace meterio {

class UsbtmcTransport final : public Transport {
public:
    // class_dir holds the usbtmc* entries of the usbmisc class; dev_dir the nodes.
    explicit UsbtmcTransport(UsbtmcSystem &system, std::string class_dir = "/sys/class/usbmisc",
                             std::string dev_dir = "/dev");

    std::string_view name() const override;
    // MIO_ERR_DUPLICATE (the serial numbers still listed, each once) when
    // two USB devices report the same serial number.
    MioError list(std::vector<std::string> &serials) override;
    // The node is locked (flock) before the clear at open reaches the
    // instrument.
    MioError open(std::string_view serial, std::chrono::milliseconds timeout,
                  std::unique_ptr<Channel> &channel) override;
    bool holder(std::string_view serial, LockHolder &who) override;
    // From sysfs; the interface is the one open() uses.
    bool usb_ids(std::string_view serial, MioUsbIds &ids) override;

    struct Node {
        std::string name;           // "usbtmcN"
        unsigned long number = 0;   // N
        std::string serial;         // of the USB device it belongs to
        std::string device;         // sysfs path of that USB device
        unsigned interface = 0;     // bInterfaceNumber of the node's interface (0x100: unknown)
        std::uint16_t vendor = 0;   // idVendor of the USB device
        std::uint16_t product = 0;  // idProduct; 0 when the attribute is unreadable
    };
    // Nodes by number, with a valid serial number each.
    MioError nodes(std::vector<Node> &found) const;

private:
    // The node a serial number is reached through: MIO_ERR_NOT_FOUND,
    // MIO_ERR_DUPLICATE.
    MioError choose(std::string_view serial, Node &chosen) const;

    UsbtmcSystem &system_;
    std::string class_dir_;
    std::string dev_dir_;
};

}  // namespace meterio
