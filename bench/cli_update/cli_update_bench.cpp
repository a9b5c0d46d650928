// tidewell-cli update --all of 1, 4 and 8 simulated instruments, each paced
// like a USB link (--rate 40M --latency 1), with a 16 MiB firmware file.
// Prints the wall time of each run against the run with one instrument, and
// the program's peak resident set (from wait4 of the program alone, so the
// simulators are not counted) per instrument. It also prints the processor
// time the program and its simulators used, and the load average: on a
// machine whose cores are busy with other work the ratio says more about
// the machine than about the program. The program's page faults show what a
// fresh process pays to bring its buffers' pages in.
//
// Goals: 8 instruments in at most 1.25 x the time of one; memory at most
// file size + 16 MiB per instrument. Exit status 1 when a run fails or the
// memory goal is missed (the time goal depends on the machine's load and is
// reported only).
//
//   bench_cli_update [rounds]      (default 1 round of 1, 4, 8)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sample_bytes.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace {

constexpr std::uint64_t kFirmwareSize = 16u * 1024u * 1024u;
constexpr std::uint64_t kMiB = 1024u * 1024u;

struct RunFigures {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
    double cpuSeconds = 0;  // of the program alone
    long pageFaults = 0;    // of the program alone, minor and major
};

double Seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs the program with its output (JSON lines, tables) to /dev/null and returns its own figures.
RunFigures RunProgram(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    RunFigures figures;
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        return figures;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    figures.maxRssKiB = usage.ru_maxrss;
    figures.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    figures.pageFaults = usage.ru_minflt + usage.ru_majflt;
    return figures;
}

// User and system time of the children waited for so far.
double ChildrenCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

RunFigures UpdateAll(const testsupport::TempFolder &folder, int instruments, const std::string &settings)
{
    const auto simDir = folder.path() / ("sim" + std::to_string(instruments));
    std::vector<std::unique_ptr<testsupport::SimInstrument>> sims;
    for (int i = 0; i < instruments; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "BENCH%02d", i);
        sims.push_back(std::make_unique<testsupport::SimInstrument>(
            std::vector<std::string>{"--rate", "40M", "--latency", "1", "--flash-size", "32M"}, serial, simDir));
    }
    return RunProgram({TIDEWELL_CLI_PATH, "update", "--all", "--yes", "--json", "--settings", settings});
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    testsupport::TempFolder folder;
    const std::string firmware = folder / "bench.firm";
    testsupport::WriteFile(firmware, testsupport::SampleText(kFirmwareSize, 1));
    const std::string settings = folder / "bench.ini";
    testsupport::WriteFile(settings, "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                                     "[Title]\nLabel=Firmware Update tool\nModel=KX740\n"
                                     "[TargetNum]\nNum=2\n[mode]\nType=0\n"
                                     "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                                     "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=65536\n"
                                     "[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=0\ncheck2=1\n");
    // Automatic mode names the firmware file "<Model>.<ext2>" in the current folder.
    std::filesystem::current_path(folder.path());
    std::filesystem::rename(firmware, folder / "KX740.firm");

    bool ok = true;
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("tidewell-cli update --all, 16 MiB firmware, each instrument --rate 40M --latency 1\n");
    std::printf("%u cores, load average %.2f %.2f %.2f at the start\n", std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
    // cpu s: the program and its simulators; of which program.
    std::printf("%-12s %10s %10s %10s %10s %10s %14s %16s %12s\n", "instruments", "seconds", "vs one", "cpu s",
                "program", "faults", "peak RSS MiB", "per instrument", "status");
    for (int round = 0; round < rounds; ++round) {
        double one = 0;
        for (const int n : {1, 4, 8}) {
            const double cpuBefore = ChildrenCpuSeconds();
            const RunFigures figures = UpdateAll(folder, n, settings);  // the simulators are reaped on return
            const double cpu = ChildrenCpuSeconds() - cpuBefore;
            if (n == 1) {
                one = figures.seconds;
            }
            const double rssMiB = static_cast<double>(figures.maxRssKiB) / 1024.0;
            const double perInstrument = rssMiB / n;
            const double bound = static_cast<double>(kFirmwareSize + 16 * kMiB) / static_cast<double>(kMiB);
            std::printf("%-12d %10.2f %9.2fx %10.2f %10.2f %10ld %14.1f %16.1f %12d\n", n, figures.seconds,
                        figures.seconds / one, cpu, figures.cpuSeconds, figures.pageFaults, rssMiB, perInstrument,
                        figures.status);
            ok = ok && figures.status == 0 && perInstrument <= bound;
        }
    }
    std::printf("goals: 8 in <= 1.25x the time of one; peak per instrument <= %.0f MiB\n",
                static_cast<double>(kFirmwareSize + 16 * kMiB) / static_cast<double>(kMiB));
    return ok ? 0 : 1;
}
