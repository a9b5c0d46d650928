// usb-vm-udev-checks: runs inside scripts/usb-vm-test's virtual machine, as
// root, with systemd-udevd running on the shipped rule only. Plugs a
// simulated instrument in as a USB gadget and checks, one line each as
// usb-vm-checks prints them (CHECK <name> PASS|FAIL [detail]):
//   - the rule tags the instrument's usbtmc node "uaccess" (the tag that has
//     the seat's user given access), in udevd's event and in its database;
//   - the wizard's instrument watcher reports the gadget arriving, leaving when
//     it is taken off the controller, and arriving again when put back.
//   usb-vm-udev-checks INSTRUMENT-SIM
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest_checks.h"
#include "link/meterio.h"
#include "system/instrument_watcher.h"
#include "usb_gadget_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::guest::check;
using testsupport::guest::fact;

struct UdevDeleter {
    void operator()(udev *handle) const { udev_unref(handle); }
};
struct MonitorDeleter {
    void operator()(udev_monitor *monitor) const { udev_monitor_unref(monitor); }
};
struct DeviceDeleter {
    void operator()(udev_device *device) const { udev_device_unref(device); }
};
using Device = std::unique_ptr<udev_device, DeviceDeleter>;

bool listed(const std::string &serial) {
    std::vector<MioDeviceRecord> table(16);
    std::int32_t count = 0;
    if (MioSearchDevices(MIO_WIRE_USB, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr) !=
        MIO_OK) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (std::string(table[static_cast<std::size_t>(i)].address) == "usbtmc:" + serial) return true;
    }
    return false;
}

std::string tags_of(udev_device *device) {
    std::string tags;
    for (auto *entry = udev_device_get_tags_list_entry(device); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
        tags += std::string(tags.empty() ? "" : ",") + udev_list_entry_get_name(entry);
    }
    return tags.empty() ? "none" : tags;
}

// The usbmisc "add" that udevd passes on after its rules ran, for the node
// of the USB device with this serial number.
Device wait_for_node_event(udev_monitor *monitor, const std::string &serial, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd fd{udev_monitor_get_fd(monitor), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        Device device(udev_monitor_receive_device(monitor));
        if (!device) continue;
        const char *action = udev_device_get_action(device.get());
        if (action == nullptr || std::strcmp(action, "add") != 0) continue;
        udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
        const char *seen = usb ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
        if (seen != nullptr && serial == seen) return device;
    }
    return nullptr;
}

struct Seen {
    bool wanted = false;
    bool other = false;  // the opposite change came last before it
};

// Waits until the monitor reports `wanted`; noting whether, at the end, the
// report was the opposite one.
Seen wait_for_change(host::InstrumentWatcher &monitor, host::DeviceChange wanted, std::chrono::seconds limit) {
    Seen seen;
    const auto until = Clock::now() + limit;
    while (!seen.wanted && Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto change = monitor.Wait(left);
        if (!change) break;
        seen.wanted = *change == wanted;
        seen.other = !seen.wanted;
    }
    return seen;
}

const char *name_of(host::DeviceChange change) { return change == host::DeviceChange::Arrival ? "arrival" : "removal"; }

// Plugged or unplugged by `act`: the monitor reports `wanted`, and the link's
// search agrees (`present`).
void come_or_go(const std::string &name, host::InstrumentWatcher &monitor, host::DeviceChange wanted, bool present,
                const std::string &serial, const std::function<bool()> &act) {
    // What an earlier step left in the queue (bind events and the like) is
    // not news of this one.
    while (monitor.TakeChange()) {
    }
    const auto t0 = Clock::now();
    const bool acted = act();
    const Seen seen = acted ? wait_for_change(monitor, wanted, std::chrono::seconds(20)) : Seen{};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const bool search_agrees = seen.wanted && testsupport::wait_for_device_nodes(
                                                  [&] { return listed(serial) == present; }, std::chrono::seconds(10));
    check(name, acted && seen.wanted && search_agrees,
          std::string(acted ? "" : "could not act; ") +
              (seen.wanted ? name_of(wanted) : std::string("no ") + name_of(wanted)) + " after " + std::to_string(ms) +
              " ms, search " + (search_agrees ? "agrees" : "disagrees"));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: usb-vm-udev-checks INSTRUMENT-SIM\n");
        return 2;
    }
    std::error_code ec;
    check("udevd-running", fs::exists("/run/udev/control", ec), "/run/udev/control");

    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    std::unique_ptr<udev_monitor, MonitorDeleter> nodes(context ? udev_monitor_new_from_netlink(context.get(), "udev")
                                                                : nullptr);
    const bool listening = nodes &&
                           udev_monitor_filter_add_match_subsystem_devtype(nodes.get(), "usbmisc", nullptr) >= 0 &&
                           udev_monitor_enable_receiving(nodes.get()) >= 0;

    host::InstrumentWatcher monitor;
    check("device-monitor-watches-usb", monitor.WatchesUsb());

    testsupport::UsbGadgetProcess gadget(argv[1], "USBVM0007", "dummy_udc.0");
    come_or_go("device-monitor-plug", monitor, host::DeviceChange::Arrival, true, gadget.serial(),
               [&] { return gadget.start(); });

    // The node as udevd handed it on, and as its database keeps it.
    Device event = listening ? wait_for_node_event(nodes.get(), gadget.serial(), std::chrono::seconds(20)) : nullptr;
    auto folder = gadget.class_folder();
    Device stored(folder && context ? udev_device_new_from_syspath(context.get(), folder->c_str()) : nullptr);
    const bool event_tagged = event && udev_device_has_tag(event.get(), "uaccess") == 1;
    const bool stored_tagged = stored && udev_device_get_is_initialized(stored.get()) == 1 &&
                               udev_device_has_tag(stored.get(), "uaccess") == 1;
    check("udev-rule-uaccess-tag", event_tagged && stored_tagged,
          (folder ? folder->filename().string() : std::string("no usbtmc node")) + ": event tags " +
              (event ? tags_of(event.get()) : std::string("(no event)")) + ", database tags " +
              (stored ? tags_of(stored.get()) : std::string("(not found)")));

    come_or_go("device-monitor-unplug", monitor, host::DeviceChange::Removal, false, gadget.serial(),
               [&] { return gadget.unplug(); });
    come_or_go("device-monitor-replug", monitor, host::DeviceChange::Arrival, true, gadget.serial(),
               [&] { return gadget.plug(); });

    const int exit_code = gadget.stop();
    check("udev-gadget-stopped-cleanly", exit_code == 0, std::to_string(exit_code));

    return testsupport::guest::finish();
}
