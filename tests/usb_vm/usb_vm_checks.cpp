// usb-vm-checks: runs inside the virtual machine of scripts/usb-vm-test, as
// root, with dummy_hcd (two controllers), usb_f_fs and usbtmc loaded. It
// plugs simulated instruments in as USB gadgets (instrument-sim
// --usb-gadget) and checks the link and the download library against them
// through the kernel's usbtmc driver. One line per check on standard output:
//   CHECK <name> PASS|FAIL [detail]
// and what the driver showed of itself as FACT lines.
//   usb-vm-checks INSTRUMENT-SIM WORK-FOLDER [TIDEWELL SETTINGS BOOT-RAW FIRMWARE [CLI BOOT-IMAGE]]
// With TIDEWELL... it also lets the wizard (automatic mode, offscreen)
// update a gadget instrument and compares its flash with the two files; with
// CLI and the boot image, tidewell-cli updates two gadgets at once.
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guest_checks.h"
#include "length_sweep.h"
#include "link/meterio.h"
#include "romfeed/romfeed.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::guest::check;
using testsupport::guest::fact;

std::string errno_name(int e) {
    switch (e) {
    case 0:
        return "0";
    case ENODEV:
        return "ENODEV";
    case ESHUTDOWN:
        return "ESHUTDOWN";
    case EPROTO:
        return "EPROTO";
    case EILSEQ:
        return "EILSEQ";
    case ENOENT:
        return "ENOENT";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case EPIPE:
        return "EPIPE";
    case EBADRQC:
        return "EBADRQC";
    case ENOTTY:
        return "ENOTTY";
    case EPERM:
        return "EPERM";
    case EIO:
        return "EIO";
    case ECONNRESET:
        return "ECONNRESET";
    case EREMOTEIO:
        return "EREMOTEIO";
    default:
        return std::to_string(e) + " (" + std::strerror(e) + ")";
    }
}

// Waits for a change under /dev (node created or removed) or a second,
// whichever is first, until `done` holds or `limit` has passed.
bool wait_for(const std::function<bool()> &done, std::chrono::seconds limit) {
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) ::inotify_add_watch(watch, "/dev", IN_CREATE | IN_DELETE);
    auto until = Clock::now() + limit;
    bool ok = done();
    while (!ok && Clock::now() < until) {
        pollfd fd{watch, POLLIN, 0};
        ::poll(&fd, watch >= 0 ? 1 : 0, 1000);
        char scratch[4096];
        while (watch >= 0 && ::read(watch, scratch, sizeof scratch) > 0) {
        }
        ok = done();
    }
    if (watch >= 0) ::close(watch);
    return ok;
}

std::vector<std::string> search() {
    std::vector<MioDeviceRecord> table(16);
    std::int32_t count = 0;
    std::vector<std::string> found;
    if (MioSearchDevices(MIO_WIRE_USB, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr) !=
        MIO_OK) {
        return found;
    }
    for (int i = 0; i < count; ++i) found.emplace_back(table[static_cast<std::size_t>(i)].address);
    return found;
}

bool listed(const std::string &serial) {
    auto found = search();
    return std::find(found.begin(), found.end(), "usbtmc:" + serial) != found.end();
}

// The /dev node of the usbtmc interface whose USB device has this serial number.
std::optional<fs::path> node_for(const std::string &serial) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/sys/class/usbmisc", ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("usbtmc")) continue;
        std::ifstream in(entry.path() / "device" / ".." / "serial");
        std::string text;
        std::getline(in, text);
        if (text == serial) return fs::path("/dev") / name;
    }
    return std::nullopt;
}

struct Gadget {
    pid_t pid = -1;
    std::string serial;
    std::string udc;
    fs::path flash_out;

    bool start(const std::string &program, const std::vector<std::string> &extra) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<std::string> args{
            program, "--usb-gadget", udc, "--serial", serial, "--trace", "/tmp/" + serial + ".trace"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Ready once it says so.
        std::string seen;
        auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until && seen.find("plugged into") == std::string::npos) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        return seen.find("plugged into") != std::string::npos;
    }

    int stop() {
        if (pid < 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path udc_file() const { return fs::path("/sys/kernel/config/usb_gadget") / ("usbtmc-" + serial) / "UDC"; }
};

bool write_text(const fs::path &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::vector<std::uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Binary data as a binary S-record image (the instrument maker's form):
// type, count, big-endian address, data, checksum; S0, S3 records, the
// S5 count, S7.
std::vector<std::uint8_t> srecord_image(const std::vector<std::uint8_t> &data, std::uint32_t address) {
    std::vector<std::uint8_t> out;
    auto record = [&](std::uint8_t type, std::vector<std::uint8_t> body) {
        auto count = static_cast<std::uint8_t>(body.size() + 1);
        std::uint8_t sum = count;
        for (auto b : body) sum = static_cast<std::uint8_t>(sum + b);
        out.push_back(type);
        out.push_back(count);
        out.insert(out.end(), body.begin(), body.end());
        out.push_back(static_cast<std::uint8_t>(0xff - sum));
    };
    auto be32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    record(0, {0, 0, 'u', 's', 'b', 'v', 'm'});
    for (std::size_t off = 0; off < data.size(); off += 32) {
        auto body = be32(address + static_cast<std::uint32_t>(off));
        body.reserve(36);
        for (std::size_t i = off; i < std::min(data.size(), off + 32); ++i) body.push_back(data[i]);
        record(3, body);
    }
    std::size_t records = (data.size() + 31) / 32;
    record(5, {static_cast<std::uint8_t>(records >> 8), static_cast<std::uint8_t>(records)});
    record(7, be32(address));  // start address: must not be 0
    return out;
}

struct Link {
    std::int32_t id = -1;
    explicit Link(const std::string &serial) {
        if (MioInitialize(MIO_WIRE_USB, ("usbtmc:" + serial).c_str(), &id) != MIO_OK) id = -1;
    }
    ~Link() {
        if (id > 0) MioFinish(id);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Whole reply, read in pieces of `piece` bytes; nullopt on an error (code in `status`).
    std::optional<std::string> query(const std::string &command, std::int32_t piece = 4096) {
        status = MioSend(id, command.c_str());
        if (status != MIO_OK) return std::nullopt;
        return receive(piece);
    }
    std::optional<std::string> receive(std::int32_t piece = 4096) {
        std::string reply;
        std::vector<char> buffer(static_cast<std::size_t>(piece));
        for (;;) {
            std::int32_t got = 0;
            status = MioReceive(id, buffer.data(), piece, &got);
            if (status != MIO_OK) return std::nullopt;
            reply.append(buffer.data(), static_cast<std::size_t>(got));
            if (got < piece || (!reply.empty() && reply.back() == '\n')) return reply;
        }
    }
    std::int32_t status = MIO_OK;
};

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool region_equal(const std::vector<std::uint8_t> &flash, std::size_t at, const std::vector<std::uint8_t> &data) {
    return flash.size() >= at + data.size() &&
           std::equal(data.begin(), data.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
}

// What the driver itself does, on a raw descriptor: the facts the link
// relies on.
void driver_facts(const std::string &serial) {
    auto node = node_for(serial);
    if (!node) {
        check("driver-facts", false, "no node for " + serial);
        return;
    }
    int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        check("driver-facts", false, "open " + node->string() + ": " + errno_name(errno));
        return;
    }
    unsigned version = 0;
    int rc = ::ioctl(fd, USBTMC_IOCTL_API_VERSION, &version);
    fact("api-version " + (rc == 0 ? std::to_string(version) : "error " + errno_name(errno)));
    rc = ::ioctl(fd, _IO(USBTMC_IOC_NR, 99));
    int unknown_errno = rc < 0 ? errno : 0;
    fact("unknown-ioctl errno " + errno_name(unknown_errno));
    check("driver-unknown-ioctl-ebadrqc", unknown_errno == EBADRQC, errno_name(unknown_errno));

    // One read() is one transfer: ask 4 bytes of a longer reply.
    const char command[] = "*IDN?\n";
    bool wrote = ::write(fd, command, sizeof command - 1) == static_cast<ssize_t>(sizeof command - 1);
    char piece[4];
    ssize_t n = ::read(fd, piece, sizeof piece);
    std::uint8_t attr = 0xff;
    ::ioctl(fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr);
    char rest[256];
    ssize_t m = ::read(fd, rest, sizeof rest);
    std::uint8_t attr2 = 0xff;
    ::ioctl(fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr2);
    fact("read(4) of *IDN? returned " + std::to_string(n) + " eom " + std::to_string(attr & 1) + "; next read(256) " +
         std::to_string(m) + " eom " + std::to_string(attr2 & 1));
    check("driver-one-transfer-per-read", wrote && n == 4 && (attr & 1) == 0 && m > 0 && (attr2 & 1) == 1);

    // A read with nothing to answer times out; the clear then brings the link back.
    unsigned timeout = 500;
    ::ioctl(fd, USBTMC_IOCTL_SET_TIMEOUT, &timeout);
    auto t0 = Clock::now();
    n = ::read(fd, rest, sizeof rest);
    int read_errno = n < 0 ? errno : 0;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    fact("read without reply: " + std::to_string(n) + " errno " + errno_name(read_errno) + " after " +
         std::to_string(waited) + " ms");
    t0 = Clock::now();
    rc = ::ioctl(fd, USBTMC_IOCTL_CLEAR);
    int clear_errno = rc < 0 ? errno : 0;
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    fact("clear after it: " + std::string(rc == 0 ? "0" : errno_name(clear_errno)) + " in " + std::to_string(waited) +
         " ms");
    wrote = ::write(fd, command, sizeof command - 1) == static_cast<ssize_t>(sizeof command - 1);
    m = ::read(fd, rest, sizeof rest);
    check("driver-timeout-clear-exchange", read_errno == ETIMEDOUT && rc == 0 && wrote && m > 0,
          "read " + errno_name(read_errno) + ", clear " + errno_name(clear_errno) + ", then " + std::to_string(m) +
              " bytes");

    // The status byte comes on interrupt-in: message available while a reply
    // waits, not after it was read.
    wrote = ::write(fd, command, sizeof command - 1) == static_cast<ssize_t>(sizeof command - 1);
    std::uint8_t waiting = 0, after_read = 0xff;
    // The device takes the message in after the bulk transfer has ended, so
    // the bit may come a little later: serial polls, as a controller does,
    // until it is set or two seconds have passed.
    int stb_rc = 0;
    int stb_errno = 0;
    for (const auto poll_until = Clock::now() + std::chrono::seconds(2);;) {
        stb_rc = ::ioctl(fd, USBTMC488_IOCTL_READ_STB, &waiting);
        stb_errno = stb_rc < 0 ? errno : 0;
        if (stb_rc != 0 || (waiting & 0x10) || Clock::now() >= poll_until) break;
        ::usleep(5000);
    }
    m = ::read(fd, rest, sizeof rest);
    int stb_rc2 = ::ioctl(fd, USBTMC488_IOCTL_READ_STB, &after_read);
    fact("READ_STB with a reply waiting: " + std::to_string(waiting) + " (rc " + std::to_string(stb_rc) + " " +
         errno_name(stb_errno) + "), after reading it: " + std::to_string(after_read));
    check("driver-read-status-byte",
          wrote && stb_rc == 0 && (waiting & 0x10) && m > 0 && stb_rc2 == 0 && !(after_read & 0x10),
          "stb " + std::to_string(waiting) + " then " + std::to_string(after_read));

    rc = ::ioctl(fd, USBTMC_IOCTL_INDICATOR_PULSE);
    check("driver-indicator-pulse", rc == 0, rc == 0 ? "" : errno_name(errno));

    // Aborts with nothing in progress: what the driver makes of the device's
    // STATUS_FAILED answer.
    rc = ::ioctl(fd, USBTMC_IOCTL_ABORT_BULK_IN);
    int abort_in_errno = rc < 0 ? errno : 0;
    rc = ::ioctl(fd, USBTMC_IOCTL_ABORT_BULK_OUT);
    int abort_out_errno = rc < 0 ? errno : 0;
    fact("ABORT_BULK_IN idle: " + errno_name(abort_in_errno) + "; ABORT_BULK_OUT idle: " + errno_name(abort_out_errno));
    wrote = ::write(fd, command, sizeof command - 1) == static_cast<ssize_t>(sizeof command - 1);
    m = ::read(fd, rest, sizeof rest);
    check("driver-exchange-after-aborts", wrote && m > 0);
    ::close(fd);
}

// Unplugging in the middle of a raw write: the errno of the write and of the
// calls after it.
void unplug_facts(Gadget &gadget) {
    auto node = node_for(gadget.serial);
    if (!node) {
        check("driver-unplug-errno", false, "no node");
        return;
    }
    int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
    std::vector<char> big(8u << 20, 'x');
    std::string head = ":FLASHROM:DIRECTWRITE:EXECUTE 256,#48388608";  // never completes: unplugged at 4 MiB
    std::uint8_t eom = 0;
    ::ioctl(fd, USBTMC_IOCTL_EOM_ENABLE, &eom);
    ssize_t n = ::write(fd, head.data(), head.size());
    n = ::write(fd, big.data(), big.size());
    int write_errno = n < 0 ? errno : 0;
    unsigned timeout = 0;
    int rc = ::ioctl(fd, USBTMC_IOCTL_GET_TIMEOUT, &timeout);
    int at_once_errno = rc < 0 ? errno : 0;
    // The driver removes the node first and marks the device dead after:
    // ask until it answers ENODEV, event by event (node removal) or each second.
    auto t0 = Clock::now();
    int probe_errno = 0;
    wait_for(
        [&] {
            probe_errno = ::ioctl(fd, USBTMC_IOCTL_GET_TIMEOUT, &timeout) < 0 ? errno : 0;
            return probe_errno == ENODEV;
        },
        std::chrono::seconds(10));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    n = ::write(fd, "x", 1);
    int later_errno = n < 0 ? errno : 0;
    fact("unplug during write(): " + errno_name(write_errno) + "; GET_TIMEOUT at once: " + errno_name(at_once_errno) +
         "; GET_TIMEOUT " + errno_name(probe_errno) + " after " + std::to_string(waited) +
         " ms; write then: " + errno_name(later_errno));
    check("driver-unplug-errno", write_errno != 0 && probe_errno == ENODEV && later_errno == ENODEV);
    ::close(fd);
}

// A device that cannot clear (STATUS_FAILED to INITIATE_CLEAR) after a
// time-out: what the driver's clear returns, and what the link makes of it.
// Every call must come back; the outcomes are reported for the link's sake.
void refused_clear(const std::string &sim) {
    Gadget e{-1, "USBVM0005", "dummy_udc.1", {}};
    bool up = e.start(sim, {"--usb-refuse-clear", "--refuse", "*IDN?"});
    bool seen = up && wait_for([&] { return listed(e.serial); }, std::chrono::seconds(20));
    auto node = node_for(e.serial);
    if (!seen || !node) {
        check("refused-clear", false, "gadget not listed");
        e.stop();
        return;
    }
    int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
    unsigned timeout = 500;
    ::ioctl(fd, USBTMC_IOCTL_SET_TIMEOUT, &timeout);
    const std::string idn = "*IDN?\n", status = "STATUS:ERROR?\n";
    [[maybe_unused]] ssize_t n = ::write(fd, idn.data(), idn.size());
    char reply[256];
    n = ::read(fd, reply, sizeof reply);
    int read_errno = n < 0 ? errno : 0;
    auto t0 = Clock::now();
    int rc = ::ioctl(fd, USBTMC_IOCTL_CLEAR);
    int clear_errno = rc < 0 ? errno : 0;
    auto clear_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    n = ::write(fd, status.data(), status.size());
    int write_errno = n < 0 ? errno : 0;
    n = ::read(fd, reply, sizeof reply);
    int next_errno = n < 0 ? errno : 0;
    fact("refused clear, raw: read " + errno_name(read_errno) + ", CLEAR " + errno_name(clear_errno) + " in " +
         std::to_string(clear_ms) + " ms, then write " + errno_name(write_errno) + ", read " +
         (n >= 0 ? std::to_string(n) + " bytes" : errno_name(next_errno)));
    ::close(fd);

    Link link(e.serial);
    MioSetTimeout(link.id, 5);
    auto held = link.query("*IDN?");
    std::int32_t first = link.status;
    auto t1 = Clock::now();
    auto second = link.query("STATUS:ERROR?");
    std::int32_t second_status = link.status;
    auto third = link.query("STATUS:ERROR?");
    std::int32_t third_status = link.status;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count();
    fact("refused clear, link: time-out " + std::to_string(first) + "; next query " +
         (second ? "answered" : "status " + std::to_string(second_status)) + "; the one after " +
         (third ? "answered" : "status " + std::to_string(third_status)) + " (" + std::to_string(ms) + " ms for both)");
    // The link resets the endpoints instead, and the follow-up query is answered.
    check("refused-clear-no-hang",
          read_errno == ETIMEDOUT && clear_errno != 0 && !held && first == MIO_ERR_TIMEOUT && second.has_value(),
          "driver clear " + errno_name(clear_errno) + ", follow-up status " + std::to_string(second_status));
    e.stop();
}

// A reply that comes after the host gave up and closed: the driver's tag
// goes on across close and open, so the next session may meet the late reply
// first. Raw, then through the link; every call must come back.
void late_reply(const std::string &sim) {
    Gadget f{-1, "USBVM0006", "dummy_udc.1", {}};
    bool up = f.start(sim, {"--reply-delay", "1000"});
    bool seen = up && wait_for([&] { return listed(f.serial); }, std::chrono::seconds(20));
    auto node = node_for(f.serial);
    if (!seen || !node) {
        check("late-reply", false, "gadget not listed");
        f.stop();
        return;
    }
    const std::string idn = "*IDN?\n";
    char reply[256];
    auto session = [&](unsigned timeout_ms, int reads) {
        std::string what;
        int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
        ::ioctl(fd, USBTMC_IOCTL_SET_TIMEOUT, &timeout_ms);
        ssize_t n = ::write(fd, idn.data(), idn.size());
        what += "write " + (n < 0 ? errno_name(errno) : std::to_string(n));
        for (int i = 0; i < reads; ++i) {
            n = ::read(fd, reply, sizeof reply);
            what += ", read " + (n < 0 ? errno_name(errno) : std::to_string(n));
        }
        ::close(fd);
        return what;
    };
    std::string first = session(500, 1);
    std::string second = session(3000, 3);
    fact("late reply, raw: first session " + first + "; next session " + second);

    // A reply longer than 64 bytes: dummy_hcd takes shorter ones into a FIFO
    // of its own at once, where the device cannot tell whether the host has
    // read them, so the next clear could only drop one still held back, and
    // whether it still is depends on how fast the guest runs.
    std::int32_t statuses[2] = {-1, -1};
    for (int round = 0; round < 2; ++round) {
        Link link(f.serial);
        MioSetTimeout(link.id, round == 0 ? 5 : 30);
        link.query("*IDN?;*IDN?;*IDN?");
        statuses[round] = link.status;
    }
    fact("late reply, link: first session " + std::to_string(statuses[0]) + ", next session's first query " +
         std::to_string(statuses[1]));
    // The next connection's clear keeps the late reply from answering it.
    check("late-reply-no-hang", statuses[0] == MIO_ERR_TIMEOUT && statuses[1] == MIO_OK);
    f.stop();
}

// Runs a program with extra environment; its exit status, or -1 when it
// has not ended within `limit` (it is killed then).
int run_program(const std::vector<std::string> &args, const std::vector<std::string> &env, std::chrono::seconds limit,
                const fs::path &output, const fs::path &folder) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        for (const auto &e : env) ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd fd{pidfd, POLLIN, 0};
    bool ended = pidfd >= 0 && ::poll(&fd, 1, static_cast<int>(limit.count() * 1000)) > 0;
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The wizard in automatic mode updates a gadget instrument end to end. It
// takes boot<model>.<ext> and <model>.<ext> from its current folder: the
// settings file's.
void wizard_update(const std::string &sim, const fs::path &work, char **wizard) {
    const std::string program = wizard[0];
    const std::string settings = wizard[1];
    Gadget c{-1, "KX7400112", "dummy_udc.0", work / "c.flash"};
    bool up = c.start(sim, {"--flash-out", c.flash_out.string()});
    bool seen = up && wait_for([&] { return listed(c.serial); }, std::chrono::seconds(20));
    fs::create_directories(work / "xdg");
    fs::permissions(work / "xdg", fs::perms::owner_all);
    auto t0 = Clock::now();
    int status = seen ? run_program({program, settings},
                                    {"METERIO_TRANSPORTS=usbtmc", "QT_QPA_PLATFORM=offscreen", "TIDEWELL_UNATTENDED=1",
                                     "XDG_RUNTIME_DIR=" + (work / "xdg").string(), "HOME=" + work.string()},
                                    std::chrono::seconds(150), work / "wizard.log", fs::path(settings).parent_path())
                      : -2;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    check("wizard-automatic-update", status == 0,
          "exit status " + std::to_string(status) + " in " + std::to_string(ms) + " ms");
    int exit_code = c.stop();
    auto flash = read_file(c.flash_out);
    auto boot = read_file(wizard[2]);
    auto firmware = read_file(wizard[3]);
    check("wizard-flash-equals-files",
          exit_code == 0 && !boot.empty() && !firmware.empty() && region_equal(flash, 0, boot) &&
              region_equal(flash, 0xC0000, firmware),
          "flash " + std::to_string(flash.size()) + " bytes");
}

// tidewell-cli updates two gadget instruments at once, each on its own
// controller.
void cli_update(const std::string &sim, const fs::path &work, char **files) {
    const std::string settings = files[1];
    const std::string cli = files[4];
    const std::string boot_image = files[5];
    Gadget g{-1, "USBVM0010", "dummy_udc.0", work / "g.flash"};
    Gadget h{-1, "USBVM0011", "dummy_udc.1", work / "h.flash"};
    bool up =
        g.start(sim, {"--flash-out", g.flash_out.string()}) && h.start(sim, {"--flash-out", h.flash_out.string()});
    bool seen = up && wait_for([&] { return listed(g.serial) && listed(h.serial); }, std::chrono::seconds(20));
    // The ids of the resource name come from the kernel's sysfs (the gadget's defaults).
    MioUsbIds ids{};
    const std::int32_t ids_status = seen ? MioGetUsbIds(MIO_WIRE_USB, ("usbtmc:" + g.serial).c_str(), &ids) : -1;
    check("usb-ids-from-sysfs",
          ids_status == MIO_OK && ids.vendorId == 0x1d6b && ids.productId == 0x0104 && ids.interfaceNumber == 0,
          "status " + std::to_string(ids_status) + ", " + std::to_string(ids.vendorId) + ":" +
              std::to_string(ids.productId) + " interface " + std::to_string(ids.interfaceNumber));
    auto t0 = Clock::now();
    int status = seen ? run_program({cli, "update", "--all", "--yes", "--settings", settings, "--boot", boot_image,
                                     "--firm", files[3]},
                                    {"METERIO_TRANSPORTS=usbtmc", "HOME=" + work.string()}, std::chrono::seconds(150),
                                    work / "cli.log", fs::path(settings).parent_path())
                      : -2;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    check("cli-update-two-gadgets", status == 0,
          "exit status " + std::to_string(status) + " in " + std::to_string(ms) + " ms");
    int g_exit = g.stop();
    int h_exit = h.stop();
    auto boot = read_file(files[2]);
    auto firmware = read_file(files[3]);
    bool equal = g_exit == 0 && h_exit == 0 && !boot.empty() && !firmware.empty();
    for (const auto &flash_file : {g.flash_out, h.flash_out}) {
        auto flash = read_file(flash_file);
        equal = equal && region_equal(flash, 0, boot) && region_equal(flash, 0xC0000, firmware);
    }
    check("cli-flash-equals-files", equal);
}

std::int32_t download_big(std::int32_t id, const fs::path &file, std::uint32_t address) {
    return downloadFile(id, file.c_str(), address, 1u << 20, nullptr);
}

// Whether the simulator offers an option (the device side grows).
bool sim_offers(const std::string &sim, const fs::path &work, const std::string &option) {
    const fs::path help = work / "sim-help.txt";
    run_program({sim, "--help"}, {}, std::chrono::seconds(20), help, work);
    std::ifstream in(help);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(option) != std::string::npos;
}

// The instrument halts bulk-IN instead of sending its second reply: that
// exchange fails, the link clears the halt (the kernel's clear does not),
// and the next exchanges are answered.
void stall_recovery(const std::string &sim, const fs::path &work) {
    if (!sim_offers(sim, work, "--usb-stall-in-at")) {
        fact("bulk-IN stall: instrument-sim has no --usb-stall-in-at yet; not checked");
        return;
    }
    Gadget s{-1, "USBVM0007", "dummy_udc.1", {}};
    bool up = s.start(sim, {"--usb-stall-in-at", "2"});
    bool seen = up && wait_for([&] { return listed(s.serial); }, std::chrono::seconds(20));
    {
        Link link(s.serial);
        MioSetTimeout(link.id, 30);
        auto first = link.query("*IDN?");
        auto stalled = link.query("*IDN?");
        std::int32_t stalled_status = link.status;
        auto after = link.query("*IDN?");
        auto again = link.query("STATUS:ERROR?");
        check("bulk-in-stall-recovered",
              seen && first && !stalled && stalled_status == MIO_ERR_IO && after && after->starts_with("KESTRALE") &&
                  again,
              "stalled exchange " + std::to_string(stalled_status) + ", then " +
                  (after ? trim(*after) : "status " + std::to_string(link.status)));
    }
    s.stop();
}

// One program per instrument: while this program's connection downloads a
// file, tidewell-cli asking for the same instrument is refused, names this
// program, and the download completes untouched.
void second_program_refused(const std::string &sim, const fs::path &work, const std::string &cli) {
    Gadget p{-1, "USBVM0008", "dummy_udc.1", work / "p.flash"};
    bool up = p.start(sim, {"--flash-size", "32M", "--flash-out", p.flash_out.string()});
    bool seen = up && wait_for([&] { return listed(p.serial); }, std::chrono::seconds(20));
    std::int32_t result = -1000;
    int status = -2;
    {
        Link link(p.serial);
        MioSetTimeout(link.id, 300);
        std::thread download([&] {
            if (link.id > 0) result = download_big(link.id, work / "big.bin", 0x100);
        });
        if (seen) {
            status = run_program({cli, "check", "--serial", p.serial, (work / "main1.bin").string()},
                                 {"METERIO_TRANSPORTS=usbtmc", "HOME=" + work.string()}, std::chrono::seconds(60),
                                 work / "second.log", work);
        }
        download.join();
    }
    std::ifstream in(work / "second.log");
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string holder = "in use by process " + std::to_string(::getpid()) + " (usb-vm-checks)";
    check("second-program-refused", status > 0 && said.find(holder) != std::string::npos,
          "exit status " + std::to_string(status) + ": " + said.substr(0, said.find('\n')));
    int exit_code = p.stop();
    auto flash = read_file(p.flash_out);
    check("first-program-download-completes",
          result == ROMFEED_OK && exit_code == 0 && region_equal(flash, 0x100, read_file(work / "big.bin")),
          "result " + std::to_string(result));
}

// /dev/bus/usb/BBB/DDD of the USB device whose usbtmc interface has this serial number.
std::optional<fs::path> usb_device_node(const std::string &serial) {
    auto node = node_for(serial);
    if (!node) return std::nullopt;
    const fs::path device = fs::path("/sys/class/usbmisc") / node->filename() / "device" / "..";
    int bus = 0, number = 0;
    std::ifstream(device / "busnum") >> bus;
    std::ifstream(device / "devnum") >> number;
    if (bus <= 0 || number <= 0) return std::nullopt;
    char path[48];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, number);
    return fs::path(path);
}

// USBDEVFS_RESET from a process of its own, as another program resets a
// device; 0 or the errno of the reset.
int reset_from_another_process(const fs::path &device) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ::_exit(fd < 0 ? 100 : ::ioctl(fd, USBDEVFS_RESET, 0) == 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Waits until the trace holds `count` lines containing `text`, looking
// again at every change of the file (and at least each second).
bool wait_for_trace(const fs::path &trace, const std::string &text, int count, std::chrono::seconds limit) {
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) ::inotify_add_watch(watch, trace.c_str(), IN_MODIFY);
    auto seen = [&] {
        std::ifstream in(trace);
        int found = 0;
        for (std::string line; std::getline(in, line);) found += line.find(text) != std::string::npos;
        return found >= count;
    };
    const auto until = Clock::now() + limit;
    bool ok = seen();
    while (!ok && Clock::now() < until) {
        pollfd fd{watch, POLLIN, 0};
        ::poll(&fd, watch >= 0 ? 1 : 0, 1000);
        char scratch[4096];
        while (watch >= 0 && ::read(watch, scratch, sizeof scratch) > 0) {
        }
        ok = seen();
    }
    if (watch >= 0) ::close(watch);
    return ok;
}

// Another process resets the instrument with the usbtmc driver bound (the
// driver holds the reset back while one of its reads or writes is under
// way). Idle, the link's next exchange is answered. Between a query and its
// reply, the reset drops the reply: the read fails by time-out and the
// exchange after it works. In the middle of a download, the block or the
// status reply under way is cut and the download must fail (when the reset
// fell between two exchanges instead, it must succeed with its data
// verified). A new connection works
// afterwards in every case.
void reset_by_another_process(const std::string &sim, const fs::path &work) {
    Gadget r{-1, "USBVM0012", "dummy_udc.1", work / "r.flash"};
    const fs::path trace = "/tmp/" + r.serial + ".trace";
    const bool up = r.start(sim, {"--flash-size", "32M", "--flash-out", r.flash_out.string()});
    const bool seen = up && wait_for([&] { return listed(r.serial); }, std::chrono::seconds(20));
    const auto device = seen ? usb_device_node(r.serial) : std::nullopt;
    if (!device) {
        check("reset-idle-link", false, "gadget not up or no /dev/bus/usb node for " + r.serial);
        r.stop();
        return;
    }
    {
        Link link(r.serial);
        MioSetTimeout(link.id, 30);
        const auto before = link.query("*IDN?");
        const int reset = reset_from_another_process(*device);
        const auto after = link.query("*IDN?");
        check("reset-idle-link", before && reset == 0 && after == before,
              "reset " + errno_name(reset) + ", then " +
                  (after ? trim(*after) : "status " + std::to_string(link.status)));

        const bool sent = MioSend(link.id, "*IDN?") == MIO_OK;
        const int dropped = reset_from_another_process(*device);
        const auto lost = link.receive();
        const std::int32_t lost_status = link.status;
        const auto next = link.query("*IDN?");
        check("reset-drops-unread-reply",
              sent && dropped == 0 && !lost && lost_status == MIO_ERR_TIMEOUT && next == before,
              "read after the reset: status " + std::to_string(lost_status) + ", then " +
                  (next ? trim(*next) : "status " + std::to_string(link.status)));
    }

    const auto data = random_bytes(6u << 20, 12);
    write_file(work / "reset.bin", data);
    std::int32_t result = -1000;
    int reset = -1;
    bool block_seen = false;
    // The trace so far tells of the resets above (an unread reply dropped).
    std::error_code unknown;
    const auto trace_before = fs::file_size(trace, unknown);
    {
        Link link(r.serial);
        MioSetTimeout(link.id, 300);
        std::thread download([&] {
            if (link.id > 0) result = download_big(link.id, work / "reset.bin", 0x100);
        });
        // The first 1 MiB block in: the next one is under way.
        block_seen = wait_for_trace(trace, "recv :FLASHROM:DIRECTWRITE:EXECUTE", 1, std::chrono::seconds(120));
        reset = reset_from_another_process(*device);
        download.join();
    }
    std::ifstream in(trace);
    in.seekg(unknown ? 0 : static_cast<std::streamoff>(trace_before));
    const std::string told((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Between two blocks the download asks for the status: a reset that
    // falls between that query and its reply drops the reply, and the
    // download must fail then too.
    const bool cut = told.find("a message half received dropped") != std::string::npos ||
                     told.find("a reply not read dropped") != std::string::npos;
    check("reset-mid-download-fails", block_seen && reset == 0 && (cut ? result < 0 : result == ROMFEED_OK),
          std::string(cut ? "a block or a reply cut by the reset" : "the reset between two exchanges") + ": result " +
              std::to_string(result));

    bool fresh = false;
    std::int32_t again = -1000;
    {
        Link link(r.serial);
        MioSetTimeout(link.id, 300);
        const auto idn = link.query("*IDN?");
        fresh = idn && idn->starts_with("KESTRALE");
        again = link.id > 0 ? download_big(link.id, work / "reset.bin", 0x100) : -1000;
    }
    const int exit_code = r.stop();
    check("reset-next-connection-works",
          fresh && again == ROMFEED_OK && exit_code == 0 && region_equal(read_file(r.flash_out), 0x100, data),
          "download " + std::to_string(again) + ", instrument-sim exit status " + std::to_string(exit_code));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 7 && argc != 9) {
        std::fprintf(
            stderr,
            "usage: usb-vm-checks INSTRUMENT-SIM WORK-FOLDER [TIDEWELL SETTINGS BOOT-RAW FIRMWARE [CLI BOOT-IMAGE]]\n");
        return 2;
    }
    const std::string sim = argv[1];
    const fs::path work = argv[2];
    fs::create_directories(work);
    ::signal(SIGPIPE, SIG_IGN);

    // Files for the downloads.
    const auto big = random_bytes(16u << 20, 1);
    const auto srec_data = random_bytes(64u << 10, 2);
    const auto main_v1 = random_bytes(100u << 10, 3);
    const auto main_v2 = random_bytes(90u << 10, 4);
    const auto main_v0 = random_bytes(50u << 10, 6);
    const auto backup_old = random_bytes(40u << 10, 7);
    // The instrument's storage as a folder: a target and an old backup to rotate.
    const fs::path storage = work / "a-storage";
    fs::create_directories(storage / "fw");
    write_file(storage / "fw" / "main.bin", main_v0);
    write_file(storage / "fw" / "backup2.bin", backup_old);
    const auto fpga = random_bytes(300u << 10, 5);
    write_file(work / "big.bin", big);
    write_file(work / "image.s3", srecord_image(srec_data, 0x2000));
    write_file(work / "main1.bin", main_v1);
    write_file(work / "main2.bin", main_v2);
    write_file(work / "top.rbf", fpga);

    Gadget a{-1, "USBVM0001", "dummy_udc.0", work / "a.flash"};
    Gadget b{-1, "USBVM0002", "dummy_udc.1", {}};
    bool a_up = a.start(sim, {"--flash-size", "32M", "--refuse", "*IDN?@3", "--flash-out", a.flash_out.string(),
                              "--storage-dir", storage.string()});
    bool b_up = b.start(sim, {"--flash-size", "32M", "--usb-unplug-after", "4M"});
    check("gadgets-plugged", a_up && b_up);

    bool both = wait_for([&] { return listed(a.serial) && listed(b.serial); }, std::chrono::seconds(20));
    std::string found;
    for (const auto &f : search()) found += f + " ";
    check("search-two-gadgets", both, found);
    auto node = node_for(a.serial);
    check("serial-from-sysfs", node.has_value(), node ? node->string() : "no usbtmc node with serial " + a.serial);

    {
        Link link(a.serial);
        check("open", link.id > 0, "status " + std::to_string(link.status));
        auto idn = link.query("*IDN?");
        check("idn", idn && idn->starts_with("KESTRALE,KX740,USBVM0001,"),
              idn ? trim(*idn) : "status " + std::to_string(link.status));
        auto status = link.query("STATUS:ERROR?");
        check("status-query", status && trim(*status) == "0,\"No error\"",
              status ? trim(*status) : std::to_string(link.status));
        auto pieces = link.query("*IDN?", 5);
        check("reply-longer-than-buffer", pieces && idn && *pieces == *idn,
              pieces ? trim(*pieces) : std::to_string(link.status));
        bool sent = MioSendOnly(link.id, "STATUS:", 7, 0) == MIO_OK && MioSendOnly(link.id, "ERR", 3, 0) == MIO_OK &&
                    MioSendOnly(link.id, "OR?", 3, 1) == MIO_OK;
        auto joined = link.receive();
        check("message-in-pieces", sent && joined && trim(*joined) == "0,\"No error\"",
              joined ? trim(*joined) : std::to_string(link.status));

        // The third *IDN? is held back by the instrument.
        MioSetTimeout(link.id, 10);
        auto held = link.query("*IDN?");
        std::int32_t held_status = link.status;
        auto after = link.query("*IDN?");
        check("timeout-then-exchange",
              !held && held_status == MIO_ERR_TIMEOUT && after && after->starts_with("KESTRALE"),
              "time-out status " + std::to_string(held_status) + ", then " +
                  (after ? trim(*after) : std::to_string(link.status)));
        MioSetTimeout(link.id, 300);

        auto t0 = Clock::now();
        std::int32_t r = download_big(link.id, work / "big.bin", 0x01000000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        check("downloadFile-16MiB", r == ROMFEED_OK,
              "result " + std::to_string(r) + " in " + std::to_string(ms) + " ms");
        r = downloadFile(link.id, (work / "image.s3").c_str(), 0, 4096, nullptr);
        check("downloadFile-srecord", r == ROMFEED_OK, "result " + std::to_string(r));
        r = downloadFileEx(link.id, (work / "main1.bin").c_str(), "fw/main.bin", "bin", nullptr);
        std::int32_t r2 = downloadFileEx(link.id, (work / "main2.bin").c_str(), "fw/main.bin", "bin", nullptr);
        check("downloadFileEx-twice", r == ROMFEED_OK && r2 == ROMFEED_OK,
              "results " + std::to_string(r) + " " + std::to_string(r2));
        r = downloadFPGAFile(link.id, (work / "top.rbf").c_str(), "fpga/top.rbf", "rbf", nullptr);
        check("downloadFPGAFile", r == ROMFEED_OK, "result " + std::to_string(r));
        r = FlashWrite(link.id, "fw/main.bin");
        check("FlashWrite", r == ROMFEED_OK, "result " + std::to_string(r));
    }

    driver_facts(a.serial);

    // Unplugged by the instrument 4 MiB into a raw write; plugged back in.
    unplug_facts(b);
    bool gone = wait_for([&] { return !listed(b.serial); }, std::chrono::seconds(10));
    check("unplug-raw-not-listed", gone);
    bool back =
        write_text(b.udc_file(), b.udc + "\n") && wait_for([&] { return listed(b.serial); }, std::chrono::seconds(20));
    check("replug-listed", back);

    // The same through the link, in the middle of a 16 MiB block.
    {
        Link link(b.serial);
        auto t0 = Clock::now();
        std::int32_t r = link.id > 0 ? download_big(link.id, work / "big.bin", 0x00000100) : -1000;
        std::int32_t last = MioGetLastError(link.id);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        // The failing call itself says why.
        check("unplug-mid-block-fails", r < 0 && last == MIO_ERR_DISCONNECTED,
              "result " + std::to_string(r) + ", link status " + std::to_string(last) + " after " + std::to_string(ms) +
                  " ms");
        bool gone_now = wait_for([&] { return !listed(b.serial); }, std::chrono::seconds(10));
        check("unplug-mid-block-not-listed", gone_now);
        auto idn = link.query("*IDN?");
        check("unplug-connection-final", !idn && link.status == MIO_ERR_DISCONNECTED,
              "status " + std::to_string(link.status));
    }
    back =
        write_text(b.udc_file(), b.udc + "\n") && wait_for([&] { return listed(b.serial); }, std::chrono::seconds(20));
    check("replug-listed-again", back);
    {
        Link link(b.serial);
        auto idn = link.query("*IDN?");
        check("replug-works", idn && idn->starts_with("KESTRALE"), idn ? trim(*idn) : std::to_string(link.status));
    }

    int a_exit = a.stop();
    int b_exit = b.stop();
    refused_clear(sim);
    late_reply(sim);
    stall_recovery(sim, work);
    reset_by_another_process(sim, work);
    if (argc == 9) second_program_refused(sim, work, argv[7]);
    check("gadgets-stopped-cleanly", a_exit == 0 && b_exit == 0, std::to_string(a_exit) + " " + std::to_string(b_exit));
    std::error_code ec;
    check("configfs-cleaned-up", !fs::exists("/sys/kernel/config/usb_gadget/usbtmc-USBVM0001", ec) &&
                                     !fs::exists("/sys/kernel/config/usb_gadget/usbtmc-USBVM0002", ec));

    auto flash = read_file(a.flash_out);
    check("flash-equals-files",
          region_equal(flash, 0x01000000, big) && region_equal(flash, 0x2000, srec_data) &&
              region_equal(flash, 0xC0000, main_v2),
          "flash " + std::to_string(flash.size()) + " bytes");
    check("storage-equals-files",
          read_file(storage / "fw" / "main.bin") == main_v2 && read_file(storage / "fw" / "backup1.bin") == main_v2 &&
              read_file(storage / "fw" / "backup2.bin") == main_v1 && read_file(storage / "fpga" / "top.rbf") == fpga);

    usbvm::length_sweep(sim, work);

    if (argc >= 7) wizard_update(sim, work, argv + 3);
    if (argc == 9) cli_update(sim, work, argv + 3);

    return testsupport::guest::finish();
}
