// usb-vm-cold: the whole update of one 16 MiB firmware file as a user's
// script runs it, a fresh `tidewell-cli update` process each round, through
// the kernel's usbtmc driver (inside scripts/usb-vm-test's virtual machine),
// against a fresh process that makes the same calls on the node and nothing
// else (usb-vm-replay). Both pay for starting: loading, page faults, reading
// their file; only the program pays for identification, the package check,
// the history and its threads, which is the point of the figure.
//
// A first, untimed run of the program has usbtmc_recorder.so preloaded
// (USBTMC_RECORDER_LOG), which writes down every call it makes on the node;
// the bare process replays that recording. The rounds then alternate which
// goes first. Times are from fork to the end of wait4, so start and exit
// count; wait4 also gives each process's own page faults.
//   usb-vm-cold INSTRUMENT-SIM TIDEWELL-CLI RECORDER REPLAY WORK-FOLDER [ROUNDS]
// Prints BENCH lines with the figures, and CHECK lines for what must hold
// for them to mean anything (every update succeeded, every replay came back
// as recorded).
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
#include <optional>
#include <string>
#include <vector>

#include "guest_checks.h"
#include "sample_bytes.h"
#include "usb_gadget_process.h"
#include "usbtmc_replay.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::guest::check;

namespace {

constexpr std::size_t kSize = 16u * 1024u * 1024u;
const std::string kSerial = "USBVMC001";

struct Run {
    int status = -1;
    double ms = 0;
    long minor_faults = 0;
    long major_faults = 0;
    double cpu_ms = 0;  // user and system, every thread of it
};

// One program, fresh, output to `log`, in the work folder.
Run run(const std::vector<std::string> &arguments, const fs::path &work, const fs::path &log,
        const std::vector<std::pair<std::string, std::string>> &environment) {
    std::vector<char *> argv;
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    Run result;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        for (const auto &[name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return result;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.minor_faults = usage.ru_minflt;
    result.major_faults = usage.ru_majflt;
    const auto ms_of = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    result.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    return result;
}

bool write_file(const fs::path &path, const void *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

std::string tail(const fs::path &log) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void bench_line(const std::string &text) {
    std::printf("BENCH cold: %s\n", text.c_str());
    std::fflush(stdout);
}

const char *kind_name(std::uint32_t kind) {
    switch (kind) {
    case USBTMC_RECORD_WRITE:
        return "write";
    case USBTMC_RECORD_READ:
        return "read";
    default:
        return "ioctl";
    }
}

// Where the recorded run spent its time: before its first call on the node,
// between its calls (the longest pauses, each before the call named), after
// its last one.
void time_line(const usbtmc_replay::Recording &recording, double run_ms) {
    const auto &calls = recording.calls;
    const double first = calls.front().record.at_us / 1000.0, last = calls.back().record.at_us / 1000.0;
    bench_line("recorded run: " + fixed(run_ms, 0) + " ms from fork to exit, first call on the node at " +
               fixed(first, 0) + " ms, last at " + fixed(last, 0) + " ms (" + std::to_string(calls.size()) + " calls)");
    std::vector<std::size_t> order(calls.size() - 1);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    const auto gap = [&](std::size_t i) { return calls[i].record.at_us - calls[i - 1].record.at_us; };
    const std::size_t shown = std::min<std::size_t>(6, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](std::size_t a, std::size_t b) { return gap(a) > gap(b); });
    for (std::size_t k = 0; k < shown; ++k) {
        const auto &record = calls[order[k]].record;
        bench_line("  " + fixed(gap(order[k]) / 1000.0, 1) + " ms before call " + std::to_string(order[k]) + " (" +
                   kind_name(record.kind) + " " + std::to_string(record.what) + ", result " +
                   std::to_string(record.result) + ")");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: usb-vm-cold INSTRUMENT-SIM TIDEWELL-CLI RECORDER REPLAY WORK-FOLDER [ROUNDS]\n");
        return 2;
    }
    const std::string sim = argv[1], cli = argv[2], recorder = argv[3], replayer = argv[4];
    const fs::path work = argv[5];
    const int rounds = argc == 7 ? std::max(1, std::atoi(argv[6])) : 5;
    fs::create_directories(work);

    // Automatic mode takes the firmware file "<Model>.<ext2>" from the
    // current folder; the package check of it is on, as shipped.
    const auto firmware = testsupport::SampleBytes(kSize, 12);
    const std::string settings = "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                                 "[Title]\nLabel=Firmware Update tool\nModel=KX740\n"
                                 "[TargetNum]\nNum=2\n[mode]\nType=0\n"
                                 "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                                 "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=65536\n"
                                 "[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=0\ncheck2=1\n";
    const fs::path ini = work / "cold.ini";
    if (!write_file(work / "KX740.firm", firmware.data(), firmware.size()) ||
        !write_file(ini, settings.data(), settings.size())) {
        check("cold-files-written", false, work.string());
        return testsupport::guest::finish();
    }

    testsupport::UsbGadgetProcess gadget(sim, kSerial, "dummy_udc.0", {"--flash-size", "32M"});
    const bool up = gadget.start() && testsupport::wait_for_device_nodes([&] { return gadget.node().has_value(); },
                                                                         std::chrono::seconds(20));
    const auto node = gadget.node();
    check("cold-gadget-plugged", up && node.has_value());
    if (!up || !node) return testsupport::guest::finish();

    const std::vector<std::string> update = {cli,     "update", "--serial",   kSerial,
                                             "--yes", "--json", "--settings", ini.string()};
    const std::vector<std::pair<std::string, std::string>> cli_environment = {{"METERIO_TRANSPORTS", "usbtmc"},
                                                                              {"HOME", work.string()}};
    const fs::path recording = work / "cli.rec";
    auto recording_environment = cli_environment;
    recording_environment.emplace_back("LD_PRELOAD", recorder);
    recording_environment.emplace_back("USBTMC_RECORDER_LOG", recording.string());
    const Run recorded = run(update, work, work / "record.log", recording_environment);
    const bool have_recording = recorded.status == 0 && fs::exists(recording);
    check("cold-recording-pass", have_recording,
          "exit status " + std::to_string(recorded.status) + ": " + tail(work / "record.log"));
    if (!have_recording) return testsupport::guest::finish();
    std::string error;
    if (const auto calls = usbtmc_replay::load(recording, error))
        time_line(*calls, recorded.ms);
    else
        check("cold-recording-readable", false, error);

    const std::vector<std::string> bare = {replayer, node->string(), recording.string()};
    std::vector<double> shares, cli_ms, bare_ms;
    std::string problem;
    for (int round = 0; round < rounds && problem.empty(); ++round) {
        // Alternating which goes first evens out a machine that speeds up or
        // slows down over the run.
        std::optional<Run> program, loop;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0))
                program = run(update, work, work / "cli.log", cli_environment);
            else
                loop = run(bare, work, work / "replay.log", {});
        }
        if (program->status != 0)
            problem = "tidewell-cli exit status " + std::to_string(program->status) + ": " + tail(work / "cli.log");
        else if (loop->status != 0)
            problem = "usb-vm-replay exit status " + std::to_string(loop->status) + ": " + tail(work / "replay.log");
        if (!problem.empty()) break;
        cli_ms.push_back(program->ms);
        bare_ms.push_back(loop->ms);
        shares.push_back(loop->ms / program->ms);
        bench_line("round " + std::to_string(round + 1) + ": tidewell-cli update " + fixed(program->ms, 0) +
                   " ms (processor " + fixed(program->cpu_ms, 0) + " ms, " + std::to_string(program->minor_faults) +
                   " minor, " + std::to_string(program->major_faults) + " major faults), bare process " +
                   fixed(loop->ms, 0) + " ms (processor " + fixed(loop->cpu_ms, 0) + " ms, " +
                   std::to_string(loop->minor_faults) + " minor faults), program at " +
                   fixed(100.0 * shares.back(), 1) + "% of the bare rate");
    }
    check("cold-rounds-succeeded", problem.empty() && static_cast<int>(shares.size()) == rounds, problem);
    if (!shares.empty()) {
        bench_line("16 MiB, a fresh process each, " + std::to_string(shares.size()) +
                   " rounds: tidewell-cli update at " + fixed(100.0 * median(shares), 1) +
                   "% of the bare process's rate (median of the rounds; " + fixed(median(cli_ms), 0) + " ms against " +
                   fixed(median(bare_ms), 0) + " ms; goal: at least 97%)");
    }
    const int stopped = gadget.stop();
    check("cold-gadget-stopped-cleanly", stopped == 0, std::to_string(stopped));
    return testsupport::guest::finish();
}
