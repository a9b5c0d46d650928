// usb-vm-campaign: the fault campaign through the kernel's usbtmc driver,
// inside scripts/usb-vm-test's virtual machine. Each run plugs in a fresh
// simulated instrument (instrument-sim --usb-gadget) with the run's USB
// fault, calls the run's export through /dev/usbtmcN and checks the promise
// to the user (tests/campaign/promise.h): result 0 exactly when the flash or
// storage holds the file, exactly one message on failure, no wait beyond the
// run's bound (a watchdog ends the program when a call does not come back),
// and a new connection works afterwards, after plugging the instrument back
// in where it unplugged itself.
//   usb-vm-campaign INSTRUMENT-SIM WORK-FOLDER --seed S [--count N | --run N]
// Prints CHECK lines (one per failing run, one for the campaign) and FACT
// lines with the totals; --run tells the one run in full, the instrument's
// trace included.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guest_checks.h"
#include "link/meterio.h"
#include "promise.h"
#include "usb_gadget_process.h"
#include "usb_plan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::guest::check;
using testsupport::guest::fact;

const std::string kSerial = "USBVMC001";
const std::string kController = "dummy_udc.0";

struct Report {
    std::int32_t result = 0;
    std::chrono::milliseconds elapsed{0};
    std::vector<std::string> messages;
    std::vector<std::string> violations;
};

std::string TraceText() {
    const auto bytes = campaign::ReadBytes("/tmp/" + kSerial + ".trace");
    return {bytes.begin(), bytes.end()};
}

// The trace, each line marked for the host script; only its end unless `full`.
void PrintTrace(bool full) {
    std::string text = TraceText();
    if (!full && text.size() > 4000) text = "...\n" + text.substr(text.size() - 4000);
    std::istringstream lines(text);
    std::printf("GUEST instrument trace:\n");
    for (std::string line; std::getline(lines, line);) std::printf("GUEST | %s\n", line.c_str());
    std::fflush(stdout);
}

// Ends the program when the run has not come back within its bound: a hang
// is the one failure a later check cannot see.
class Watchdog {
public:
    Watchdog(const campaign::UsbRunPlan &plan, std::chrono::milliseconds limit)
        : thread_([this, description = plan.Describe(), limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                  check("usb-campaign-run", false,
                        description + ": no return within " + std::to_string(limit.count()) + " ms");
                  PrintTrace(false);
                  std::printf("CHECKS-DONE failures %d\n", testsupport::guest::failures);
                  std::fflush(stdout);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

Report Run(const std::string &sim, const fs::path &work, const campaign::UsbRunPlan &usb) {
    const campaign::RunPlan &plan = usb.transfer;
    Report report;
    auto violation = [&report](std::string what) { report.violations.push_back(std::move(what)); };
    const auto [local_file, storage, flash_file] = campaign::PrepareFiles(plan, work);

    // The bound of the whole run: the work, one bulk time-out, a delayed
    // reply on the new connection, and plugging in twice.
    const auto bound = plan.allowance + (plan.may_time_out ? campaign::kLongestTimeOut : campaign::kCommandTimeOut);
    Watchdog watchdog(usb, bound + 2 * plan.reply_delay + std::chrono::seconds(60));

    std::vector<std::string> options{"--flash-size",  std::to_string(plan.flash_size),
                                     "--flash-file",  flash_file.string(),
                                     "--storage-dir", storage.string()};
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    testsupport::UsbGadgetProcess gadget(sim, kSerial, kController, options);
    if (!gadget.start() ||
        !testsupport::wait_for_device_nodes([&] { return gadget.node().has_value(); }, std::chrono::seconds(20))) {
        violation("the instrument did not come up");
        return report;
    }

    const std::string address = "usbtmc:" + kSerial;
    std::int32_t id = -1;
    if (MioInitialize(MIO_WIRE_USB, address.c_str(), &id) != MIO_OK) {
        violation("the run's connection could not be opened");
        return report;
    }
    {
        campaign::MessageCapture capture;
        const auto start = Clock::now();
        report.result = campaign::CallExport(id, plan, local_file);
        report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        for (const auto &box : capture.boxes()) report.messages.push_back(box.text);
        campaign::CheckMessages(plan, report.result, capture.boxes(), report.violations);
        if (!plan.may_time_out && report.result != 0 && capture.boxes().size() == 1 &&
            campaign::ShowsTimeOut(capture.boxes()[0].text) && report.elapsed >= campaign::kCommandTimeOut) {
            violation("waited out a time-out although the instrument never fell silent");
        }
    }
    MioFinish(id);
    if (report.elapsed > bound) {
        violation("took " + std::to_string(report.elapsed.count()) + " ms, more than " + std::to_string(bound.count()) +
                  " ms");
    }

    // Plugged back in where the instrument unplugged itself; the node of
    // the unplugged one must be gone first, or the new connection finds it.
    if (usb.fault == campaign::UsbFault::Unplug && !gadget.plugged_in()) {
        testsupport::wait_for_device_nodes([&] { return !gadget.node().has_value(); }, std::chrono::seconds(20));
        if (!gadget.plug() ||
            !testsupport::wait_for_device_nodes([&] { return gadget.node().has_value(); }, std::chrono::seconds(20))) {
            violation("the instrument could not be plugged back in");
        }
    }
    if (const auto problem = campaign::NewConnectionWorks(address, kSerial, plan.reply_delay); !problem.empty()) {
        violation(problem);
    }
    if (const int status = gadget.stop(); status != 0) {
        violation("instrument-sim ended with status " + std::to_string(status));
    }
    campaign::CheckHoldings(plan, report.result, campaign::ReadBytes(flash_file), campaign::StoredFiles(storage), {},
                            report.violations);
    return report;
}

std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    std::optional<std::uint64_t> seed, count, single;
    bool usage = argc < 5;
    for (int i = 3; i + 1 < argc && !usage; i += 2) {
        const std::string_view arg = argv[i];
        auto value = Number(argv[i + 1]);
        if (!value)
            usage = true;
        else if (arg == "--seed")
            seed = value;
        else if (arg == "--count")
            count = value;
        else if (arg == "--run")
            single = value;
        else
            usage = true;
    }
    if (usage || argc % 2 == 0 || !seed || (count && single)) {
        std::fprintf(stderr, "usage: usb-vm-campaign INSTRUMENT-SIM WORK-FOLDER --seed S [--count N | --run N]\n");
        return 2;
    }
    const std::string sim = argv[1];
    const fs::path work = argv[2];
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("METERIO_TRANSPORTS", "usbtmc", 1);

    const std::uint64_t first = single.value_or(0);
    const std::uint64_t runs = single ? 1 : count.value_or(100);
    std::printf("FACT usb campaign: seed %llu, %s %llu\n", static_cast<unsigned long long>(*seed),
                single ? "run" : "runs", static_cast<unsigned long long>(single ? first : runs));
    std::fflush(stdout);

    std::uint64_t failed = 0;
    std::map<std::string, std::map<std::int32_t, std::uint64_t>> results;
    std::chrono::milliseconds longest{0};
    std::string longest_run;
    const auto start = Clock::now();
    for (std::uint64_t run = first; run < first + runs; ++run) {
        const auto plan = campaign::DrawUsb(*seed, run);
        if (single) fact(plan.Describe());
        Report report;
        try {
            report = Run(sim, work, plan);
        } catch (const std::exception &e) {
            report.violations.push_back(std::string("the run could not be carried out: ") + e.what());
        }
        ++results[campaign::Name(plan.fault)][report.result];
        if (report.elapsed > longest) {
            longest = report.elapsed;
            longest_run = plan.Describe();
        }
        if (single) {
            fact("result " + std::to_string(report.result) + " after " + std::to_string(report.elapsed.count()) +
                 " ms");
            for (const auto &text : report.messages) fact("message: " + text);
        }
        if (!report.violations.empty()) {
            ++failed;
            std::string what = plan.Describe() + "; result " + std::to_string(report.result) + " after " +
                               std::to_string(report.elapsed.count()) + " ms";
            for (const auto &v : report.violations) what += "; " + v;
            what += "; replay: scripts/usb-vm-test --campaign --seed " + std::to_string(*seed) + " --run " +
                    std::to_string(run);
            check("usb-campaign-run", false, what);
            PrintTrace(single.has_value());
        } else if (single) {
            PrintTrace(true);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    for (const auto &[fault, codes] : results) {
        std::string line = "usb campaign fault " + fault + ":";
        for (const auto &[code, n] : codes) line += " " + std::to_string(code) + "x" + std::to_string(n);
        fact(line);
    }
    fact("usb campaign longest export " + std::to_string(longest.count()) + " ms: " + longest_run);
    check("usb-campaign", failed == 0,
          "seed " + std::to_string(*seed) + ", " + std::to_string(runs) + " runs, " + std::to_string(failed) +
              " failed, " + std::to_string(seconds) + " s");
    return testsupport::guest::finish();
}
