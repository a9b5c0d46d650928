// instrument-sim: the simulated instrument as a program.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>

#include "meterio/sim_folder.h"
#include "sim/lan/lan_server.h"
#include "sim/options.h"
#include "sim/server.h"
#include "sim/unique_fd.h"
#include "sim/usbtmc_device.h"

namespace {

// The stop signals are only counted here, on a descriptor that stays open
// for the whole process; a StopRelay passes them on to whatever serves.
int g_stop_fd = -1;

extern "C" void on_stop_signal(int) {
    // The interrupted code may be between a failed call and its look at errno, and write() can
    // change errno, so the old value is put back at the end.
    const int saved = errno;
    const std::uint64_t one = 1;
    // An eventfd adds the eight-byte value to its counter, and write() is among the calls allowed
    // in a signal handler. The descriptor is non-blocking, so the handler cannot hang here.
    [[maybe_unused]] auto n = ::write(g_stop_fd, &one, sizeof one);
    errno = saved;
}

// Without the descriptor the signals keep their default action: they end
// the program.
void catch_stop_signals() {
    // The descriptor exists before a handler is installed, so on_stop_signal() does not run with
    // g_stop_fd still at -1.
    g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_stop_fd < 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Restarted: a stop only asks, it must not cut the output short.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// While it lives, a stop signal (also one that came before) calls stop.
// Made after what stop reaches and gone before it.
class StopRelay {
public:
    // Without a stop descriptor no thread starts and the relay does nothing. Otherwise the thread
    // starts in the constructor's body, when the members it uses are already built.
    explicit StopRelay(std::function<void()> stop)
        : stop_(std::move(stop)),
          quit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (g_stop_fd < 0) return;
        if (!quit_) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { relay(); });
    }
    ~StopRelay() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(quit_.get(), &one, sizeof one);
        // Once joined, the thread can no longer call stop_, so the object that stop_ refers to may
        // then be destroyed.
        thread_.join();
    }
    // The thread holds this object's address, so the relay must stay where it was built.
    StopRelay(const StopRelay &) = delete;
    StopRelay &operator=(const StopRelay &) = delete;

private:
    void relay() {
        for (;;) {
            // Built anew in each pass with revents at 0: after a poll() ended by EINTR both tests
            // below fail and the loop just waits again.
            std::array<pollfd, 2> fds{{{g_stop_fd, POLLIN, 0}, {quit_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            // Looked at before the stop descriptor, so a stop arriving together with the end of
            // this relay stays counted for a later one.
            if (fds[1].revents) return;
            if (fds[0].revents) {
                std::uint64_t count = 0;
                // Reading sets the counter back to 0, so signals that pile up make one call: three
                // before this read give count 3 and a single stop_().
                if (::read(g_stop_fd, &count, sizeof count) == sizeof count) stop_();
            }
        }
    }

    std::function<void()> stop_;
    sim::UniqueFd quit_;
    std::thread thread_;
};

// configfs and FunctionFS names allow fewer characters than serial numbers.
std::string gadget_name_for(const std::string &serial) {
    std::string name = "usbtmc-";
    for (char c : serial) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        name += plain ? c : '_';
    }
    // The prefix takes 7 of the 40 characters, which leaves 33 for the serial. "AB 12/3" becomes
    // "usbtmc-AB_12_3"; serials that differ only after their 33rd character get the same name.
    return name.substr(0, 40);
}

// Needs options.usb_udc to be set, as run() checks before calling. Returns when device.run() does.
void serve_usb(const sim::ProgramOptions &options, sim::Instrument &instrument, sim::Trace *trace) {
    sim::UsbDeviceConfig config;
    config.udc = *options.usb_udc;
    config.reboot_time = options.reboot_time;
    config.unplug_after = options.usb_unplug_after;
    config.refuse_clear = options.usb_refuse_clear;
    config.max_transfer = options.usb_max_transfer;
    config.faults.stall_in_at = options.usb_stall_in_at;
    config.faults.wrong_tag_at = options.usb_wrong_tag_at;
    config.faults.wrong_tag_delay = options.usb_wrong_tag_delay;
    const auto &identity = options.instrument.identity;
    // A name given in the options is used as it stands; only one made from the serial is filtered
    // and cut.
    config.gadget.name = options.usb_gadget_name ? *options.usb_gadget_name : gadget_name_for(identity.serial);
    config.gadget.vendor_id = options.usb_vendor_id;
    config.gadget.product_id = options.usb_product_id;
    config.gadget.serial = identity.serial;
    config.gadget.manufacturer = identity.maker;
    config.gadget.product = identity.model;
    sim::UsbtmcDevice device(instrument, config, trace);
    // Declared after the device, so it is destroyed first and its thread never calls into a dead
    // device. It also exists before start(), so a stop during start() is passed on.
    StopRelay relay([&device] { device.request_stop(); });
    device.start();
    std::cout << "plugged into " << config.udc << " as " << config.gadget.name << std::endl;
    device.run();
}

// The folder must be ours alone: anyone else could plant sockets in it or
// remove ours. A missing one is created private by the server.
void check_private(const std::filesystem::path &dir, bool may_be_missing) {
    const auto check = meterio::check_private_folder(dir.string());
    if (check == meterio::FolderCheck::Private || (may_be_missing && check == meterio::FolderCheck::Missing)) return;
    throw std::runtime_error(meterio::describe_folder_check(dir.string(), check));
}

// True for a pipe, a socket or a terminal, whose other end can go away. A regular file or
// /dev/null gives false, as does a closed stdin, where fstat() fails; the servers then get -1 as
// watch_fd.
bool stdin_is_live() {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

// A file shorter than the flash fills only its beginning and the rest keeps what the instrument
// had; a longer one is refused.
void load_flash(sim::Instrument &instrument, const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    auto flash = instrument.flash();
    in.read(reinterpret_cast<char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    // A read that exactly fills the flash does not set eof, so peek() tries for one more byte.
    // With a flash of N bytes, a file of N passes here and one of N + 1 throws.
    if (!in.eof() && in.peek() != std::char_traits<char>::eof()) {
        throw std::runtime_error(path.string() + " is larger than the flash");
    }
}

// Written beside and renamed into place: never half a file under the name.
bool save_flash(const sim::Instrument &instrument, const std::filesystem::path &path) {
    // "flash.bin" is written as "flash.bin.tmp" in the same folder, so the rename stays within one
    // directory.
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        auto flash = instrument.flash();
        out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
        // Closed before the test, because buffered bytes may only fail to be written at this
        // point, and close() records that in the stream's state.
        out.close();
        if (!out) {
            std::filesystem::remove(temp);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

void serve_socket(const sim::ProgramOptions &options, const std::filesystem::path &dir, sim::Instrument &instrument,
                  sim::Trace *trace) {
    sim::ServerConfig config;
    config.dir = dir;
    config.reboot_time = options.reboot_time;
    config.watch_fd = stdin_is_live() ? STDIN_FILENO : -1;
    sim::Server server(instrument, config, trace);
    StopRelay relay([&server] { server.request_stop(); });
    // The relay is already running, so a stop during listen() reaches the server too. The
    // "listening" line comes only after listen() and the folder check have passed, and std::endl
    // flushes it at once to a reader on a pipe.
    server.listen();
    check_private(dir, false);  // also when someone else made it meanwhile
    std::cout << "listening on " << server.socket_path().string() << std::endl;
    server.run();  // removes the socket when it returns
}

void serve_lan(const sim::ProgramOptions &options, sim::Instrument &instrument, sim::Trace *trace) {
    sim::lan::LanConfig config = *options.lan;
    config.reboot_time = options.reboot_time;
    config.watch_fd = stdin_is_live() ? STDIN_FILENO : -1;
    sim::lan::LanServer server(instrument, config, trace);
    StopRelay relay([&server] { server.request_stop(); });
    server.listen();
    // The ports are asked from the server after listen(), not taken from the config.
    std::cout << "listening on " << config.address << " vxi11 " << server.vxi11_port() << " socket "
              << server.socket_port();
    if (!config.rpcbind) std::cout << " portmapper " << server.portmap_port();
    std::cout << std::endl;
    server.run();
}

// Checks what can be refused early, builds the instrument, serves until stopped, then saves. An
// exception on the way goes to main(), and the saves are not reached.
int run(const sim::ProgramOptions &options) {
    const std::filesystem::path dir = options.dir ? *options.dir : std::filesystem::path(meterio::simulator_folder());
    // Only the socket server uses this folder, so USB and LAN runs skip the check.
    if (!options.usb_udc && !options.lan) check_private(dir, true);
    if (options.storage_out) {
        std::error_code ec;
        // Tested before serving, so an unusable target ends the program at once and not after a
        // whole session.
        if (std::filesystem::exists(*options.storage_out, ec) &&
            !(std::filesystem::is_directory(*options.storage_out, ec) &&
              std::filesystem::is_empty(*options.storage_out, ec))) {
            throw std::runtime_error("--storage-out " + options.storage_out->string() +
                                     " must be a missing or empty folder");
        }
    }

    auto storage = options.storage_dir ? sim::make_folder_storage(*options.storage_dir) : sim::make_memory_storage();
    sim::Instrument instrument(options.instrument, std::move(storage));
    instrument.faults() = options.faults;
    if (options.flash_in) load_flash(instrument, *options.flash_in);

    // Declared outside the serving functions, so it outlives the servers that hold a pointer to it
    // and can still take the last line.
    std::optional<sim::Trace> trace;
    if (options.trace) trace.emplace(*options.trace);

    if (options.usb_udc) {
        serve_usb(options, instrument, trace ? &*trace : nullptr);
    } else if (options.lan) {
        serve_lan(options, instrument, trace ? &*trace : nullptr);
    } else {
        serve_socket(options, dir, instrument, trace ? &*trace : nullptr);
    }

    int status = 0;

    // The serving function has returned and its server is destroyed, so nothing there changes the
    // flash during the save. A failure here only sets the status; the storage is still exported.
    if (options.flash_out && !save_flash(instrument, *options.flash_out)) {
        std::cerr << "instrument-sim: cannot write " << options.flash_out->string() << "\n";
        status = 1;
    }
    if (options.storage_out && !sim::export_storage(instrument.storage(), *options.storage_out)) {
        std::cerr << "instrument-sim: cannot write the storage into " << options.storage_out->string() << "\n";
        status = 1;
    }
    if (trace) trace->line("stopped");
    return status;
}

}  // namespace

// Exit status: 0 after a normal stop or the help, 1 for a failure while running or saving, 2 for
// bad options. With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead
// of ending the program.
int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto parsed = sim::parse_options(argc, argv);
    if (auto *problem = std::get_if<std::string>(&parsed)) {
        std::cerr << "instrument-sim: " << *problem << "\nTry 'instrument-sim --help'.\n";
        return 2;
    }
    const auto &options = std::get<sim::ProgramOptions>(parsed);
    if (options.help) {
        std::cout << sim::help_text();
        return 0;
    }
    // Installed before the setup in run(), so a signal during it is counted and reaches the relay
    // once that exists.
    catch_stop_signals();
    try {
        return run(options);
    } catch (const std::exception &e) {
        std::cerr << "instrument-sim: " << e.what() << "\n";
        return 1;
    }
}
