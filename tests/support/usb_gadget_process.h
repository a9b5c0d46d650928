// A simulated instrument plugged into the kernel's virtual USB bus as a
// gadget (instrument-sim --usb-gadget UDC), for the programs that run as root
// inside scripts/usb-vm-test's virtual machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class UsbGadgetProcess {
public:
    UsbGadgetProcess(std::string program, std::string serial, std::string udc, std::vector<std::string> extra = {});
    ~UsbGadgetProcess();
    UsbGadgetProcess(const UsbGadgetProcess &) = delete;
    UsbGadgetProcess &operator=(const UsbGadgetProcess &) = delete;

    // Starts the simulator; true once it says it is plugged in (its first
    // bind to the controller), false when it ends or stays silent for 20 s.
    bool start();
    // SIGTERM (or `signal`), then its exit status (128 + signal when
    // killed); -1 when not running.
    int stop(int signal = SIGTERM);

    // Plugging by hand: the gadget bound to or taken off the controller.
    bool plug() const;
    bool unplug() const;
    // Whether the gadget is bound to its controller (it unplugs itself on
    // --usb-unplug-after).
    bool plugged_in() const;

    const std::string &serial() const { return serial_; }
    // /sys/class/usbmisc/usbtmcN of the usbtmc interface whose USB device
    // carries this serial number, while the driver has it.
    std::optional<std::filesystem::path> class_folder() const;
    // /dev/usbtmcN of the same.
    std::optional<std::filesystem::path> node() const;

private:
    std::string program_;
    std::string serial_;
    std::string udc_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
};

// Waits for `done`, looking again after every change under /dev (a node
// created or removed) and at least once a second; false when `limit` passed.
bool wait_for_device_nodes(const std::function<bool()> &done, std::chrono::seconds limit);

}  // namespace testsupport
