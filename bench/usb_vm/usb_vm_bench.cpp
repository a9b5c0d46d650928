// usb-vm-bench: downloadFile of 16 MiB through the kernel's usbtmc driver
// (inside scripts/usb-vm-test's virtual machine) against a bare loop making
// the same write(), read() and ioctl() calls on the same /dev/usbtmcN, in
// the same run. Absolute rates through dummy_hcd under emulation say little
// about real hardware; the engine's share of the bare loop's rate does.
//
// A first, untimed pass runs downloadFile with usbtmc_recorder.so preloaded,
// which writes down every call on the node; the bare loop makes those calls
// again, with the same sizes and the engine's own bytes. Then the rounds
// alternate: downloadFile on an open link, the bare loop on an open node.
//   usb-vm-bench INSTRUMENT-SIM RECORDER WORK-FOLDER [ROUNDS]
// Prints BENCH lines with the figures, and CHECK lines for what must hold
// for the figures to mean anything (every download succeeded, every call of
// the bare loop came back as it did for the engine).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "guest_checks.h"
#include "link/meterio.h"
#include "romfeed/romfeed.h"
#include "sample_bytes.h"
#include "sim/unique_fd.h"
#include "usb_gadget_process.h"
#include "usbtmc_record.h"
#include "usbtmc_replay.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 16u * 1024u * 1024u;
constexpr std::uint32_t kAddress = 0x01000000;
constexpr std::uint32_t kLength = kSize;
const std::string kSerial = "USBVMB001";

using testsupport::guest::check;
using testsupport::guest::fact;

using Fd = sim::UniqueFd;
using usbtmc_replay::load;
using usbtmc_replay::Recording;
using usbtmc_replay::replay;

// The recording pass, in a child of our own with the recorder preloaded.
int record_main(const char *file, const char *log) {
    using Hook = int (*)(const char *);
    using Stop = int (*)();
    auto start = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "usbtmc_recorder_start"));
    auto stop = reinterpret_cast<Stop>(::dlsym(RTLD_DEFAULT, "usbtmc_recorder_stop"));
    std::int32_t id = -1;
    if (start == nullptr || stop == nullptr ||
        MioInitialize(MIO_WIRE_USB, ("usbtmc:" + kSerial).c_str(), &id) != MIO_OK) {
        return 3;
    }
    if (start(log) != 0) return 4;
    const std::int32_t result = downloadFile(id, file, kAddress, kLength, nullptr);
    const int stopped = stop();
    MioFinish(id);
    return result == ROMFEED_OK && stopped == 0 ? 0 : 1;
}

int run_recording(const std::string &recorder, const fs::path &file, const fs::path &log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LD_PRELOAD", recorder.c_str(), 1);
        ::execl("/proc/self/exe", "usb-vm-bench", "--record", file.c_str(), log.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool listed() {
    std::vector<MioDeviceRecord> table(16);
    std::int32_t count = 0;
    if (MioSearchDevices(MIO_WIRE_USB, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr) !=
        MIO_OK) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (std::string(table[static_cast<std::size_t>(i)].address) == "usbtmc:" + kSerial) return true;
    }
    return false;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Bytes each way (written and read back), per second.
double mib_per_s(double ms) { return 2.0 * kSize / (1024.0 * 1024.0) / (ms / 1000.0); }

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

// What downloadFile must do besides the transfers, however it is written:
// read the file into memory of its own (fresh pages, as for each call) and
// compare the read-back with it. Milliseconds.
double local_work(const fs::path &file, const std::vector<unsigned char> &read_back) {
    const auto t0 = Clock::now();
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kSize);
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::size_t done = 0;
    while (fd.get() >= 0 && done < kSize) {
        const ssize_t n = ::read(fd.get(), buffer.get() + done, kSize - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool same = done == kSize && std::memcmp(buffer.get(), read_back.data(), kSize) == 0;
    const double ms = ms_since(t0);
    // The comparison's result is used, so that it is not left out.
    if (!same) check("bench-local-work-file", false, "the file does not hold the data");
    return ms;
}

void bench_line(const std::string &text) {
    std::printf("BENCH %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--record") return record_main(argv[2], argv[3]);
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: usb-vm-bench INSTRUMENT-SIM RECORDER WORK-FOLDER [ROUNDS]\n");
        return 2;
    }
    const std::string sim = argv[1];
    const std::string recorder = argv[2];
    const fs::path work = argv[3];
    const int rounds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
    fs::create_directories(work);

    // Noise that no layer can compress, made cheaply (the machine is emulated).
    const std::vector<std::uint8_t> data = testsupport::SampleBytes(kSize, 11);
    const fs::path file = work / "bench.bin";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    testsupport::UsbGadgetProcess gadget(sim, kSerial, "dummy_udc.0", {"--flash-size", "32M"});
    const bool up = gadget.start() && testsupport::wait_for_device_nodes(listed, std::chrono::seconds(20));
    const auto node = gadget.node();
    check("bench-gadget-plugged", up && node.has_value());
    if (!up || !node) {
        return testsupport::guest::finish();
    }

    const fs::path log = work / "calls.rec";
    const int recorded = run_recording(recorder, file, log);
    std::string error;
    auto recording = recorded == 0 ? load(log, error) : std::nullopt;
    check("bench-recording-pass", recording.has_value(),
          recorded != 0 ? "exit status " + std::to_string(recorded) : error);
    std::error_code ec;
    fs::remove(log, ec);
    if (!recording) {
        return testsupport::guest::finish();
    }
    bench_line("calls per download: " + std::to_string(recording->writes) + " writes, " +
               std::to_string(recording->reads) + " reads (largest " + std::to_string(recording->largest_read) +
               " bytes), " + std::to_string(recording->ioctls) + " ioctls");

    std::vector<unsigned char> in(std::max<std::size_t>(recording->largest_read, 1));
    std::vector<double> engine_ms, bare_ms, local_ms, ratios;
    bool engine_ok = true;
    std::string bare_problem;
    const auto engine_round = [&]() -> std::optional<double> {
        std::int32_t id = -1;
        if (MioInitialize(MIO_WIRE_USB, ("usbtmc:" + kSerial).c_str(), &id) != MIO_OK) return std::nullopt;
        const auto t0 = Clock::now();
        const std::int32_t result = downloadFile(id, file.c_str(), kAddress, kLength, nullptr);
        const double ms = ms_since(t0);
        MioFinish(id);
        return result == ROMFEED_OK ? std::optional(ms) : std::nullopt;
    };
    const auto bare_round = [&]() -> std::optional<double> {
        Fd fd(::open(node->c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0) {
            bare_problem = "open " + node->string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        const auto t0 = Clock::now();
        const long differs = replay(fd.get(), *recording, in);
        const double ms = ms_since(t0);
        if (differs >= 0) {
            bare_problem = "call " + std::to_string(differs) + " of " + std::to_string(recording->calls.size()) +
                           " came back otherwise (errno " + std::to_string(errno) + ")";
            return std::nullopt;
        }
        return ms;
    };
    for (int round = 0; round < rounds && engine_ok && bare_problem.empty(); ++round) {
        // Alternating which goes first evens out a machine that speeds up or
        // slows down over the run.
        std::optional<double> engine, bare;
        if (round % 2 == 0) {
            engine = engine_round();
            bare = engine ? bare_round() : std::nullopt;
        } else {
            bare = bare_round();
            engine = bare ? engine_round() : std::nullopt;
        }
        engine_ok = engine.has_value() || !bare_problem.empty();
        if (!engine || !bare) break;
        const auto local = local_work(file, data);
        engine_ms.push_back(*engine);
        bare_ms.push_back(*bare);
        local_ms.push_back(local);
        ratios.push_back(*bare / *engine);
        bench_line("round " + std::to_string(round + 1) + ": downloadFile " + fixed(*engine, 0) + " ms (" +
                   fixed(mib_per_s(*engine), 2) + " MiB/s), bare loop " + fixed(*bare, 0) + " ms (" +
                   fixed(mib_per_s(*bare), 2) + " MiB/s), engine " + fixed(100.0 * ratios.back(), 1) +
                   "% of the bare rate; local work " + fixed(local, 0) + " ms");
    }
    check("bench-downloads-succeeded", engine_ok && static_cast<int>(engine_ms.size()) == rounds);
    check("bench-bare-loop-as-recorded", bare_problem.empty() && static_cast<int>(bare_ms.size()) == rounds,
          bare_problem);

    if (!engine_ms.empty()) {
        const double engine_total = std::accumulate(engine_ms.begin(), engine_ms.end(), 0.0);
        const double bare_total = std::accumulate(bare_ms.begin(), bare_ms.end(), 0.0);
        const double local_total = std::accumulate(local_ms.begin(), local_ms.end(), 0.0);
        bench_line("16 MiB written and read back, " + std::to_string(engine_ms.size()) + " rounds: engine at " +
                   fixed(100.0 * median(ratios), 1) + "% of the bare loop's rate (median of the rounds; " +
                   fixed(100.0 * bare_total / engine_total, 1) + "% over all rounds; goal: at least 95%)");
        bench_line("local work every download needs (the file read into fresh memory, the read-back compared): " +
                   fixed(local_total / static_cast<double>(local_ms.size()), 0) + " ms a round; bare loop plus it: " +
                   fixed(100.0 * (bare_total + local_total) / engine_total, 1) + "% of the engine's time");
    }
    const int stopped = gadget.stop();
    check("bench-gadget-stopped-cleanly", stopped == 0, std::to_string(stopped));
    return testsupport::guest::finish();
}
