// tidewell-cli update --all of 1, 8 and 32 simulated instruments, each a
// gadget on a controller of its own on the kernel's virtual USB bus, through
// the real usbtmc driver. Run inside scripts/usb-vm-test's virtual machine
// (scripts/usb-vm-test --fleet), where dummy_hcd has 32 controllers.
//
// Every instrument is paced (--rate) so that the one emulated processor is
// not what limits the fleet: the figure then shows whether the program
// serves its instruments side by side or one after another. Prints wall
// time against the run with one instrument, and the processor time of the
// program and of the simulators beside it. Every instrument's flash is read
// after the run and compared with the file.
//
// Goals: 8 in at most 1.25x the time of one, 32 in at most 1.5x; reported,
// not checked (they depend on how busy the emulated processor is). Checked:
// each run exits 0 and every flash holds the file.
//
//   usb-vm-fleet INSTRUMENT-SIM TIDEWELL-CLI WORK-FOLDER [N ...]   (default 1 8 32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "guest_checks.h"
#include "sample_bytes.h"
#include "usb_gadget_process.h"

namespace fs = std::filesystem;
using testsupport::guest::check;

namespace {

constexpr std::size_t kFirmwareSize = 1u << 20;
constexpr std::size_t kFirmwareAddress = 0xC0000;  // [FirmwareFlashWrite] address below
constexpr const char *kRate = "256K";              // per instrument, each way

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool write_file(const fs::path &path, const void *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

std::vector<std::uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
    int status = -1;
    double wall = 0;
    double cli_cpu = 0;
    double sims_cpu = 0;
    bool verified = false;
    std::string problem;
};

// The program alone, waited for with wait4 so that its own processor time
// is known; output to a log in the work folder.
int run_cli(const std::string &cli, const fs::path &work, const fs::path &log, double &cpu) {
    const std::string settings = (work / "fleet.ini").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::setenv("METERIO_TRANSPORTS", "usbtmc", 1);
        ::setenv("HOME", work.c_str(), 1);
        ::execl(cli.c_str(), cli.c_str(), "update", "--all", "--yes", "--json", "--settings", settings.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run update_fleet(const std::string &sim, const std::string &cli, const fs::path &work, int count,
                 const std::vector<std::uint8_t> &firmware) {
    Run run;
    std::vector<std::unique_ptr<testsupport::UsbGadgetProcess>> gadgets;
    std::vector<fs::path> flashes;
    const double cpu_before = children_cpu_seconds();
    bool up = true;
    for (int i = 0; i < count && up; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "FLEET%02d%02d", count, i);
        flashes.push_back(work / (std::string(serial) + ".flash"));
        gadgets.push_back(std::make_unique<testsupport::UsbGadgetProcess>(
            sim, serial, "dummy_udc." + std::to_string(i),
            std::vector<std::string>{"--rate", kRate, "--flash-size", "2M", "--flash-out", flashes.back().string()}));
        up = gadgets.back()->start();
    }
    const bool listed = up && testsupport::wait_for_device_nodes(
                                  [&] {
                                      return std::all_of(gadgets.begin(), gadgets.end(),
                                                         [](const auto &g) { return g->node().has_value(); });
                                  },
                                  std::chrono::seconds(120));
    if (!listed) {
        run.problem = up ? "not every instrument reached the driver" : "a simulator did not start";
    } else {
        const auto begun = std::chrono::steady_clock::now();
        run.status = run_cli(cli, work, work / ("fleet" + std::to_string(count) + ".log"), run.cli_cpu);
        run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }
    int stopped = 0;
    for (auto &gadget : gadgets) stopped += gadget->stop() == 0 ? 0 : 1;
    run.sims_cpu = children_cpu_seconds() - cpu_before - run.cli_cpu;
    int held = 0;
    for (const auto &flash_file : flashes) {
        const auto flash = read_file(flash_file);
        held += flash.size() >= kFirmwareAddress + firmware.size() &&
                std::equal(firmware.begin(), firmware.end(), flash.begin() + kFirmwareAddress);
    }
    run.verified = listed && held == count && stopped == 0;
    if (run.problem.empty() && !run.verified)
        run.problem = std::to_string(held) + " of " + std::to_string(count) + " flashes hold the file, " +
                      std::to_string(stopped) + " simulators did not stop cleanly";
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: usb-vm-fleet INSTRUMENT-SIM TIDEWELL-CLI WORK-FOLDER [N ...]\n");
        return 2;
    }
    const std::string sim = argv[1], cli = argv[2];
    const fs::path work = argv[3];
    std::vector<int> counts;
    for (int i = 4; i < argc; ++i) {
        const int count = std::atoi(argv[i]);
        if (count < 1 || count > 32) {
            std::fprintf(stderr, "usb-vm-fleet: %s: from 1 to 32 instruments (one controller each)\n", argv[i]);
            return 2;
        }
        counts.push_back(count);
    }
    if (counts.empty()) counts = {1, 8, 32};
    fs::create_directories(work);

    // Automatic mode takes the firmware file "<Model>.<ext2>" from the current folder.
    const auto firmware = testsupport::SampleBytes(kFirmwareSize, 32);
    const std::string settings = "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                                 "[Title]\nLabel=Firmware Update tool\nModel=KX740\n"
                                 "[TargetNum]\nNum=2\n[mode]\nType=0\n"
                                 "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                                 "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=65536\n"
                                 "[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=0\ncheck2=1\n";
    if (!write_file(work / "KX740.firm", firmware.data(), firmware.size()) ||
        !write_file(work / "fleet.ini", settings.data(), settings.size())) {
        check("fleet-files-written", false, work.string());
        return testsupport::guest::finish();
    }

    std::printf("BENCH fleet: tidewell-cli update --all, a %zu KiB firmware file, each instrument --rate %s, "
                "through the kernel's usbtmc driver\n",
                kFirmwareSize / 1024, kRate);
    std::printf("BENCH fleet: %-11s %9s %8s %9s %12s\n", "instruments", "seconds", "vs one", "cpu s", "simulators");
    double one = 0;
    for (const int count : counts) {
        const Run run = update_fleet(sim, cli, work, count, firmware);
        if (count == counts.front()) one = run.wall;
        std::printf("BENCH fleet: %-11d %9.2f %7.2fx %9.2f %12.2f\n", count, run.wall, one > 0 ? run.wall / one : 0.0,
                    run.cli_cpu, run.sims_cpu);
        std::fflush(stdout);
        check("fleet-" + std::to_string(count) + "-updated-and-verified", run.status == 0 && run.verified,
              "exit status " + std::to_string(run.status) + (run.problem.empty() ? "" : ", " + run.problem));
    }
    std::printf("BENCH fleet: goals 8 in <= 1.25x the time of one, 32 in <= 1.5x\n");
    return testsupport::guest::finish();
}
