/*
 * Runs the simulator as a USB gadget and follows it on both sides of the bus. start() launches it
 * and waits until it reports being plugged in; plug(), unplug() and plugged_in() work on the
 * gadget's UDC file in configfs, while class_folder() and node() find the device as the host's
 * usbtmc driver presents it. The serial number ties the two sides together.
 */
#include "usb_gadget_process.h"

#include "folder_watch.h"
#include "sim/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace testsupport {

namespace {

using Fd = sim::UniqueFd;

bool write_text(const fs::path &path, const std::string &text)
{
    // Without O_CREAT a missing file is a failure. The text goes out in a single write, since
    // configfs handles each write as a complete value.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

UsbGadgetProcess::UsbGadgetProcess(std::string program, std::string serial, std::string udc,
                                   std::vector<std::string> extra)
    : program_(std::move(program)), serial_(std::move(serial)), udc_(std::move(udc)), extra_(std::move(extra))
{
}

UsbGadgetProcess::~UsbGadgetProcess()
{
    stop();
}

bool UsbGadgetProcess::start()
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    Fd reader(out[0]);
    // The trace goes to a name made from the serial, so serial X1 writes /tmp/X1.trace; gadgets
    // running together need different serials.
    std::vector<std::string> args{
        program_, "--usb-gadget", udc_, "--serial", serial_, "--trace", "/tmp/" + serial_ + ".trace"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // After a failed fork pid_ is -1, so a later stop() does nothing.
    if (pid_ < 0)
        return false;
    // Gathers the pieces, since the words may be split between two reads. End of file means the
    // program closed its output or ended, and stops the wait early.
    std::string seen;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && seen.find("plugged into") == std::string::npos) {
        pollfd fd{reader.get(), POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0)
            continue;
        std::array<char, 256> buffer{};
        const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
        if (n <= 0)
            break;
        seen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // When this is false the child may still be running; pid_ stays set, so stop() or the
    // destructor still ends and collects it.
    return seen.find("plugged into") != std::string::npos;
}

int UsbGadgetProcess::stop(int signal)
{
    if (pid_ < 0)
        return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An end by signal is reported as in a shell: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool UsbGadgetProcess::plug() const
{
    // Writing a controller's name binds the gadget to it, which the host sees as plugging in.
    return write_text(fs::path("/sys/kernel/config/usb_gadget") / ("usbtmc-" + serial_) / "UDC", udc_ + "\n");
}

bool UsbGadgetProcess::unplug() const
{
    // A lone newline counts as an empty name and unbinds the gadget, while its configuration stays
    // for a later plug().
    return write_text(fs::path("/sys/kernel/config/usb_gadget") / ("usbtmc-" + serial_) / "UDC", "\n");
}

bool UsbGadgetProcess::plugged_in() const
{
    std::ifstream in(fs::path("/sys/kernel/config/usb_gadget") / ("usbtmc-" + serial_) / "UDC");
    std::string text;
    std::getline(in, text);
    // getline drops the newline, so an unbound gadget gives an empty text. A missing gadget folder
    // does too and counts as not plugged in.
    return !text.empty();
}

std::optional<fs::path> UsbGadgetProcess::class_folder() const
{
    std::error_code ec;
    // With the error code, a missing class folder gives an empty loop instead of an exception, so
    // the result is nullopt.
    for (const auto &entry : fs::directory_iterator("/sys/class/usbmisc", ec)) {
        if (!entry.path().filename().string().starts_with("usbtmc"))
            continue;
        // device is the interface; its parent folder is the USB device.
        std::ifstream in(entry.path() / "device" / ".." / "serial");
        std::string text;
        std::getline(in, text);
        if (text == serial_)
            return entry.path();
    }
    return std::nullopt;
}

std::optional<fs::path> UsbGadgetProcess::node() const
{
    auto folder = class_folder();
    if (!folder)
        return std::nullopt;
    // The device node has the same name as the class folder: /sys/class/usbmisc/usbtmc0 leads to
    // /dev/usbtmc0. Whether the node exists yet is not checked here.
    return fs::path("/dev") / folder->filename();
}

bool wait_for_device_nodes(const std::function<bool()> &done, std::chrono::seconds limit)
{
    return WaitForFolderChange("/dev", done, limit);
}

}  // namespace testsupport
