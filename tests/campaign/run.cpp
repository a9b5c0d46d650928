#include "run.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "link/meterio.h"
#include "sim_process.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Kills the instrument after a delay unless the export is over first.
class Killer {
public:
    Killer(testsupport::SimInstrument &sim, std::chrono::microseconds after)
        : thread_([this, &sim, after] {
              std::unique_lock lock(mutex_);
              if (!done_changed_.wait_for(lock, after, [this] { return done_; })) {
                  sim.kill();
                  killed_ = true;
              }
          })
    {
    }
    // Stops the timer; true when the kill came first.
    bool Finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        thread_.join();
        return killed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    bool killed_ = false;
    std::thread thread_;
};

}  // namespace

Runner::Runner(fs::path sim_dir, fs::path work, std::string serial)
    : sim_dir_(std::move(sim_dir)), work_(std::move(work)), serial_(std::move(serial))
{
}

RunReport Runner::Run(const RunPlan &plan)
{
    RunReport report;
    auto violation = [&report](std::string what) { report.violations.push_back(std::move(what)); };

    const auto [local_file, storage, flash_file] = PrepareFiles(plan, work_);

    std::vector<std::string> base{"--flash-size",  std::to_string(plan.flash_size),
                                  "--flash-file",  flash_file.string(),
                                  "--storage-dir", storage.string()};
    std::vector<std::string> options = base;
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    std::optional<testsupport::SimInstrument> sim;
    sim.emplace(options, serial_, sim_dir_);

    // The last run's closing check held this instrument's lock while other
    // runs were forking; their children keep copies of it until they exec.
    testsupport::WaitForInstrumentStarts();
    std::int32_t id = -1;
    const std::string address = "sim:" + serial_;
    if (MioInitialize(MIO_WIRE_USB, address.c_str(), &id) != MIO_OK) {
        violation("the run's connection could not be opened");
        report.trace = sim->trace();
        return report;
    }

    std::optional<MessageCapture> capture;
    capture.emplace();
    std::optional<Killer> killer;
    if (plan.fault == FaultKind::Kill) {
        killer.emplace(*sim, plan.kill_after);
    }
    const auto start = Clock::now();
    report.result = CallExport(id, plan, local_file);
    report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (killer) {
        report.killed = killer->Finish();
    }
    const std::vector<Box> boxes = capture->boxes();
    capture.reset();
    MioFinish(id);
    // One connection per instrument: the new one below waits for the
    // instruments other runs were starting, whose forks hold this run's
    // instrument lock until they exec.
    testsupport::WaitForInstrumentStarts();
    for (const Box &box : boxes) {
        report.messages.push_back(box.text);
    }

    CheckMessages(plan, report.result, boxes, report.violations);

    // Time: at most one time-out waited out, and only where a fault can
    // make the instrument fall silent. A time-out shows in the message as
    // the link's error code; the wall time is only bounded, as a busy
    // machine stretches the work itself.
    if (!plan.may_time_out && report.result != 0 && boxes.size() == 1 && ShowsTimeOut(boxes[0].text) &&
        report.elapsed >= kCommandTimeOut) {
        violation("waited out a time-out although the instrument never fell silent: " + boxes[0].text);
    }
    auto bound = plan.allowance +
                 (plan.may_time_out && plan.fault != FaultKind::DelayTimeOut ? kLongestTimeOut : kCommandTimeOut);
    if (report.elapsed > bound) {
        violation("took " + std::to_string(report.elapsed.count()) + " ms, more than " + std::to_string(bound.count()) +
                  " ms");
    }

    // A new connection works: to the same instrument, or to the one plugged
    // in after the killed one (it finds its flash and storage as left).
    std::string problem;
    std::string killed_trace;
    std::string killed_errors;
    if (report.killed) {
        killed_trace = sim->trace();
        killed_errors = sim->errors();
        sim.reset();
        sim.emplace(base, serial_, sim_dir_);
        problem = NewConnectionWorks("sim:" + serial_, serial_, std::chrono::milliseconds(0));
    } else {
        problem = NewConnectionWorks("sim:" + serial_, serial_, plan.reply_delay);
    }
    if (!problem.empty()) {
        violation(problem);
    }
    // The instrument itself must have stood the run: ended when asked, and
    // no sanitizer report on its standard error.
    if (const int status = sim->stop(); status != 0) {
        violation("instrument-sim ended with status " + std::to_string(status));
    }
    for (const std::string &text : {killed_errors, sim->errors()}) {
        if (text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos) {
            violation("instrument-sim reported: " + text.substr(0, 2000));
        }
    }

    // What the instrument holds.
    CheckHoldings(plan, report.result, ReadBytes(flash_file), StoredFiles(storage),
                  {.refused_offset = plan.fault == FaultKind::Refuse, .killed = report.killed}, report.violations);
    if (!report.violations.empty()) {
        report.trace = report.killed ? killed_trace + "(killed; plugged in again)\n" + sim->trace() : sim->trace();
    }
    sim.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
    return report;
}

}  // namespace campaign
