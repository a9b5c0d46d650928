// usb-vm-device-checks: the simulated USB instrument itself, inside the
// virtual machine of scripts/usb-vm-test, through the kernel's usbtmc
// driver on raw descriptors.
//   usb-vm-device-checks INSTRUMENT-SIM
//     a gadget left behind by a killed simulator is replaced at the next
//     start; the kernel's clear reads out a reply already in bulk-in; a
//     gadget that cannot be plugged back in ends the simulator with status 1.
//   usb-vm-device-checks --superspeed INSTRUMENT-SIM
//     with dummy_hcd loaded as a SuperSpeed controller: the instrument
//     enumerates at 5000 Mbit/s and answers.
// One "CHECK name PASS|FAIL detail" line per check.
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest_checks.h"
#include "sim/unique_fd.h"
#include "usb_gadget_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::guest::check;
using testsupport::guest::fact;

bool up(testsupport::UsbGadgetProcess &gadget) {
    return gadget.start() &&
           testsupport::wait_for_device_nodes([&] { return gadget.node().has_value(); }, std::chrono::seconds(20));
}

// One raw exchange (one read of up to 8 KiB); the reply, or "error <errno text>".
std::string exchange(int fd, const std::string &command) {
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        return std::string("error write ") + std::strerror(errno);
    }
    std::string reply(8192, '\0');
    ssize_t n = ::read(fd, reply.data(), reply.size());
    if (n < 0) return std::string("error read ") + std::strerror(errno);
    reply.resize(static_cast<std::size_t>(n));
    return reply;
}

// A reply for a result line: without its line feed.
std::string shown(std::string reply) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return reply;
}

// Waits until `text` shows up in the file (watched for changes) or `limit` passed.
bool wait_for_line(const fs::path &file, const std::string &text, std::chrono::seconds limit) {
    sim::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch) ::inotify_add_watch(watch.get(), file.c_str(), IN_MODIFY);
    auto contains = [&] {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str().find(text) != std::string::npos;
    };
    const auto until = Clock::now() + limit;
    bool seen = contains();
    while (!seen && Clock::now() < until) {
        pollfd fd{watch.get(), POLLIN, 0};
        ::poll(&fd, watch ? 1 : 0, 1000);
        char scratch[4096];
        while (watch && ::read(watch.get(), scratch, sizeof scratch) > 0) {
        }
        seen = contains();
    }
    return seen;
}

void stale_gadget(const std::string &sim) {
    testsupport::UsbGadgetProcess first(sim, "USBVM0040", "dummy_udc.0");
    bool started = up(first);
    int killed = first.stop(SIGKILL);  // leaves the gadget bound and FunctionFS mounted
    bool left = fs::exists("/sys/kernel/config/usb_gadget/usbtmc-USBVM0040");
    testsupport::UsbGadgetProcess second(sim, "USBVM0040", "dummy_udc.0");
    bool again = up(second);
    std::string reply = "no node";
    if (auto node = second.node()) {
        sim::UniqueFd fd(::open(node->c_str(), O_RDWR | O_CLOEXEC));
        reply = fd ? exchange(fd.get(), "*IDN?\n") : std::string("error open");
    }
    int stopped = second.stop();
    check("stale-gadget-replaced",
          started && killed == 128 + SIGKILL && left && again && reply.starts_with("KESTRALE") && stopped == 0 &&
              !fs::exists("/sys/kernel/config/usb_gadget/usbtmc-USBVM0040"),
          "left behind " + std::to_string(left) + ", started again " + std::to_string(again) + ", reply '" +
              shown(reply) + "', exit " + std::to_string(stopped));
}

// A reply that went into bulk-in after the host's read timed out: the
// kernel's clear must read it out (CHECK_CLEAR_STATUS bmClear), or the next
// read would get it instead of its own. Longer than 64 bytes: dummy_hcd
// takes shorter IN transfers into a FIFO of its own at once, and the device
// cannot tell whether the host has read them.
void clear_reads_out_bulk_in(const std::string &sim) {
    testsupport::UsbGadgetProcess gadget(sim, "USBVM0041", "dummy_udc.1", {"--reply-delay", "600"});
    if (!up(gadget)) {
        check("clear-reads-out-bulk-in", false, "gadget not up");
        return;
    }
    auto node = gadget.node();
    sim::UniqueFd fd(node ? ::open(node->c_str(), O_RDWR | O_CLOEXEC) : -1);
    unsigned timeout = 200;
    ::ioctl(fd.get(), USBTMC_IOCTL_SET_TIMEOUT, &timeout);
    std::string first = exchange(fd.get(), ":DUMPENABLE;:DUMPBIN? 0,200,BYTE,0\n");
    bool in_endpoint =
        wait_for_line("/tmp/USBVM0041.trace", "held-back transfer goes into the endpoint", std::chrono::seconds(10));
    int rc = ::ioctl(fd.get(), USBTMC_IOCTL_CLEAR);
    std::string clear = rc == 0 ? "0" : std::strerror(errno);
    timeout = 5000;
    ::ioctl(fd.get(), USBTMC_IOCTL_SET_TIMEOUT, &timeout);
    std::string next = exchange(fd.get(), "STATUS:ERROR?\n");
    fd.reset();
    int stopped = gadget.stop();
    fact("late reply in bulk-in: first read '" + shown(first) + "', clear " + clear + ", next '" + shown(next) + "'");
    const bool ok = first.starts_with("error read") && in_endpoint && rc == 0 && next.starts_with("0,") && stopped == 0;
    check("clear-reads-out-bulk-in", ok, "clear " + clear + ", next '" + shown(next) + "'");
    if (!ok) {
        std::ifstream trace("/tmp/USBVM0041.trace");
        for (std::string line; std::getline(trace, line);) fact("device: " + line);
        if (std::FILE *kernel = ::popen("dmesg | tail -n 12", "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, kernel)) fact(std::string("kernel: ") + line);
            ::pclose(kernel);
        }
    }
}

// --usb-stall-in-at: the second request for a reply meets a halted bulk-in
// (EPIPE); once the host has cleared the halt, the next request gets it.
// --usb-wrong-tag-at: the second reply carries the tag of the request
// before it; the kernel drops it (read() returns 0) and the next exchange
// is fine.
void faults_of_real_instruments(const std::string &sim) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {{"stall-in-then-clear-halt", {"--usb-stall-in-at", "2"}},
                 {"wrong-tag-late-reply", {"--usb-wrong-tag-at", "2", "--usb-wrong-tag-delay", "300"}}};
    std::string serial = "USBVM0043";
    for (const auto &c : cases) {
        testsupport::UsbGadgetProcess gadget(sim, serial, "dummy_udc.0", c.options);
        std::string first, second, recovered, third;
        int halt = -1;
        if (up(gadget)) {
            auto node = gadget.node();
            sim::UniqueFd fd(node ? ::open(node->c_str(), O_RDWR | O_CLOEXEC) : -1);
            first = exchange(fd.get(), "*IDN?\n");
            second = exchange(fd.get(), "*IDN?\n");
            if (std::string(c.name).starts_with("stall")) {
                halt = ::ioctl(fd.get(), USBTMC_IOCTL_CLEAR_IN_HALT);
                std::string reply(256, '\0');
                ssize_t n = ::read(fd.get(), reply.data(), reply.size());
                recovered = n < 0 ? std::string("error read ") + std::strerror(errno)
                                  : reply.substr(0, static_cast<std::size_t>(n));
            } else {
                halt = 0;
                recovered = first;  // nothing to recover: the late reply was read and dropped
            }
            third = exchange(fd.get(), "*IDN?\n");
        }
        int stopped = gadget.stop();
        const bool stall = std::string(c.name).starts_with("stall");
        const bool second_as_expected =
            stall ? second == std::string("error read ") + std::strerror(EPIPE) : second.empty();
        check(c.name,
              first.starts_with("KESTRALE") && second_as_expected && halt == 0 && recovered == first &&
                  third == first && stopped == 0,
              "second '" + shown(second) + "', after it '" + shown(recovered) + "', then '" + shown(third) + "'");
        serial = "USBVM0044";
    }
}

// A gadget that cannot be plugged back in after its link broke (another
// gadget took the controller meanwhile) ends the simulator with its error
// and status 1, not as if it had been stopped.
void replug_refused(const std::string &sim) {
    testsupport::UsbGadgetProcess first(sim, "USBVM0045", "dummy_udc.0",
                                        {"--break-at", "*IDN?", "--reboot-time", "8000"});
    const fs::path trace = "/tmp/USBVM0045.trace";
    bool started = up(first);
    std::string reply = "no node";
    if (auto node = first.node()) {
        sim::UniqueFd fd(::open(node->c_str(), O_RDWR | O_CLOEXEC));
        reply = fd ? exchange(fd.get(), "*IDN?\n") : std::string("error open");
    }
    bool unplugged = wait_for_line(trace, "unplugged by fault", std::chrono::seconds(20));
    testsupport::UsbGadgetProcess second(sim, "USBVM0046", "dummy_udc.0");
    bool taken = unplugged && second.start();
    bool refused = taken && wait_for_line(trace, "cannot plug in again", std::chrono::seconds(30));
    int status = first.stop();
    const bool left = fs::exists("/sys/kernel/config/usb_gadget/usbtmc-USBVM0045");
    int stopped = second.stop();
    // Every condition in the line: a failure must say which one it was.
    check("replug-refused-ends-with-error",
          started && unplugged && taken && refused && status == 1 && stopped == 0 && !left,
          "broke on '" + shown(reply) + "', controller taken " + std::to_string(taken) + ", refused " +
              std::to_string(refused) + ", exit " + std::to_string(status) + ", gadget folder " +
              (left ? "left behind" : "removed") + ", the second one's exit " + std::to_string(stopped));
}

void superspeed(const std::string &sim) {
    testsupport::UsbGadgetProcess gadget(sim, "USBVM0042", "dummy_udc.0");
    bool ok = up(gadget);
    std::string speed = "?", reply = "no node";
    if (auto folder = gadget.class_folder()) {
        std::ifstream in(*folder / "device" / ".." / "speed");
        std::getline(in, speed);
    }
    if (auto node = gadget.node()) {
        sim::UniqueFd fd(::open(node->c_str(), O_RDWR | O_CLOEXEC));
        reply = fd ? exchange(fd.get(), ":DUMPENABLE;:DUMPBIN? 0,2029,BYTE,0\n") : "error open";
    }
    int stopped = gadget.stop();
    // "#42029", 2029 bytes and a line feed: 2036 bytes, a transfer of two
    // whole 1024-byte packets and a zero-length one.
    check("superspeed-enumerates", ok && speed == "5000" && reply.size() == 2036 && stopped == 0,
          "speed " + speed + ", reply of " + std::to_string(reply.size()) + " bytes");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--superspeed") {
        superspeed(argv[2]);
    } else if (argc == 2) {
        stale_gadget(argv[1]);
        clear_reads_out_bulk_in(argv[1]);
        faults_of_real_instruments(argv[1]);
        replug_refused(argv[1]);
    } else {
        std::fprintf(stderr, "usage: usb-vm-device-checks [--superspeed] INSTRUMENT-SIM\n");
        return 2;
    }
    return testsupport::guest::finish();
}
