// The fault campaign: many runs of the four sending exports against
// instrument-sim, each with a random fault, each checked for the promise
// to the user (see run.h). Runs are drawn from a seed and their number, so a
// failing run is replayed alone with --seed S --run N.
//
//   tidewell-campaign [--seed S]... [--random-seed] [--count N] [--jobs J]
//   tidewell-campaign --seed S --run N        one run, told in full
//
// Several workers run at once, each with its own instrument: most runs take
// milliseconds, a few wait out a time-out of 10 or 60 seconds.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plan.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Filled by Parse. When single_run is set, main carries out that one run and ignores count and
// jobs.
struct Options {
    std::vector<std::uint64_t> seeds;
    bool random_seed = false;
    std::uint64_t count = 100;
    std::optional<std::uint64_t> single_run;
    unsigned jobs = 32;
};

// The whole text must be digits that fit in 64 bits: "12x", "-1", an empty string and an
// overflowing number all give nullopt. Comparing end with the end of the text is what rejects
// "12x", since from_chars itself stops happily after the 12.
std::optional<std::uint64_t> Number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Prints the reason to stderr and returns nullopt on a bad command line, which main turns into
// exit status 2. Repeated --seed options add up; for the other numbers the last one wins.
std::optional<Options> Parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i onto the option's value, so the loop's own ++i then moves past it. A missing
        // value and a malformed one both come back as nullopt.
        auto value = [&]() -> std::optional<std::uint64_t> { return i + 1 < argc ? Number(argv[++i]) : std::nullopt; };
        std::optional<std::uint64_t> n;
        if (arg == "--random-seed") {
            options.random_seed = true;
            continue;
        }
        // The name is checked before a value is taken, so a mistyped option is reported as unknown
        // rather than as lacking a number.
        if (arg != "--seed" && arg != "--count" && arg != "--run" && arg != "--jobs") {
            std::cerr << "tidewell-campaign: unknown option '" << arg << "'\n";
            return std::nullopt;
        }
        if (!(n = value())) {
            std::cerr << "tidewell-campaign: " << arg << " needs a whole number\n";
            return std::nullopt;
        }
        if (arg == "--seed") {
            options.seeds.push_back(*n);
        } else if (arg == "--count") {
            options.count = *n;
        } else if (arg == "--run") {
            // The names were checked above, so what is left here is --jobs.
            options.single_run = *n;
        } else if (*n == 0 || *n > 64) {
            std::cerr << "tidewell-campaign: --jobs must be from 1 to 64\n";
            return std::nullopt;
        } else {
            options.jobs = static_cast<unsigned>(*n);
        }
    }
    // Must come before the random seed is added: a replay needs a seed the caller has named, and
    // --random-seed does not count as one.
    if (options.single_run && options.seeds.size() != 1) {
        std::cerr << "tidewell-campaign: --run needs exactly one --seed\n";
        return std::nullopt;
    }
    if (options.random_seed) {
        std::random_device device;
        // random_device yields 32 bits a call, so two calls fill the 64-bit seed. It is printed
        // and flushed at once, because without it a failing run could not be replayed.
        const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
        std::cout << "random seed " << seed << std::endl;
        options.seeds.push_back(seed);
    }
    if (options.seeds.empty()) {
        // With no seed given the campaign is repeatable: seed 1, runs 0 to 99 by default.
        options.seeds.push_back(1);
    }
    return options;
}

// One instance is shared by all workers and changed under totals_mutex; main reads it without the
// lock after joining them.
struct Totals {
    std::uint64_t runs = 0;
    std::uint64_t failed = 0;
    std::uint64_t killed_in_time = 0;
    std::map<std::string, std::uint64_t> faults;
    std::map<std::int32_t, std::uint64_t> results;
    std::map<std::string, std::map<std::int32_t, std::uint64_t>> results_by_fault;
    std::chrono::milliseconds longest{0};
    std::string longest_run;
};

// Workers call this while holding totals_mutex, which keeps the lines of two failing runs from
// mixing.
void PrintViolation(const campaign::RunPlan &plan, const campaign::RunReport &report, bool full)
{
    std::cout << "VIOLATION " << plan.Describe() << "\n";
    std::cout << "  result " << report.result << " after " << report.elapsed.count() << " ms"
              << (report.killed ? " (instrument killed)" : "") << "\n";
    for (const auto &what : report.violations) {
        std::cout << "  " << what << "\n";
    }
    std::cout << "  replay: tidewell-campaign --seed " << plan.seed << " --run " << plan.run << "\n";
    if (full) {
        std::cout << "  instrument trace:\n" << report.trace << "\n";
    } else {
        // Keeps the last 2000 characters: a trace of 5000 is cut from position 3000. The size test
        // also keeps the unsigned subtraction from wrapping on a short trace.
        const auto tail = report.trace.size() > 2000 ? report.trace.substr(report.trace.size() - 2000) : report.trace;
        std::cout << "  end of the instrument trace:\n" << tail << "\n";
    }
    std::cout << std::flush;
}

}  // namespace

int main(int argc, char **argv)
{
    const auto options = Parse(argc, argv);
    if (!options) {
        return 2;
    }
    // Everything lives in one private folder; the instruments share one
    // simulator folder (the link finds them through the environment, set
    // before any thread starts).
    std::string pattern = (fs::temp_directory_path() / "tidewell-campaign-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so root can be taken from pattern only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "tidewell-campaign: cannot make a temporary folder\n";
        return 2;
    }
    const fs::path root = pattern;
    const fs::path sim_dir = root / "sim";
    fs::create_directories(sim_dir);
    fs::permissions(sim_dir, fs::perms::owner_all);
    ::setenv("METERIO_SIM_DIR", sim_dir.c_str(), 1);
    ::setenv("METERIO_TRANSPORTS", "sim", 1);

    if (options->single_run) {
        // Draws from the same seed and number as a worker would, so the plan is the one the
        // campaign ran.
        const auto plan = campaign::Draw(options->seeds.front(), *options->single_run);
        std::cout << plan.Describe() << std::endl;
        campaign::Runner runner(sim_dir, root / "work", "CAMPAIGN0");
        const auto report = runner.Run(plan);
        std::cout << "result " << report.result << " after " << report.elapsed.count() << " ms"
                  << (report.killed ? " (instrument killed)" : "") << "\n";
        for (const auto &text : report.messages) {
            std::cout << "message: " << text << "\n";
        }
        if (!report.violations.empty()) {
            PrintViolation(plan, report, true);
        } else {
            std::cout << "kept every promise\n";
        }
        // With an error_code, a folder that cannot be removed neither throws nor changes the exit
        // status.
        std::error_code ec;
        fs::remove_all(root, ec);
        return report.violations.empty() ? 0 : 1;
    }

    // The full work list, seed by seed: two seeds with --count 100 give 200 entries. A count of 0
    // leaves it empty, so no worker starts and the exit status is 0.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (auto seed : options->seeds) {
        for (std::uint64_t run = 0; run < options->count; ++run) {
            runs.emplace_back(seed, run);
        }
    }
    std::cout << "campaign: " << runs.size() << " runs of seeds";
    for (auto seed : options->seeds) {
        std::cout << " " << seed;
    }
    std::cout << " on " << options->jobs << " workers" << std::endl;

    const auto start = Clock::now();
    // Index of the next run to hand out. fetch_add gives each index to one worker; each worker
    // stops when it draws one past the end.
    std::atomic<std::size_t> next{0};
    std::mutex totals_mutex;
    Totals totals;
    auto worker = [&](unsigned index) {
        // The workers share sim_dir, so the index keeps each one's work folder and name apart from
        // the others'.
        campaign::Runner runner(sim_dir, root / ("work" + std::to_string(index)), "CAMPAIGN" + std::to_string(index));
        for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) {
            const auto plan = campaign::Draw(runs[i].first, runs[i].second);
            campaign::RunReport report;
            // An exception leaving a thread would end the whole program. Here it becomes a
            // violation, so the run counts as failed and the worker goes on.
            try {
                report = runner.Run(plan);
            } catch (const std::exception &e) {
                report.violations.push_back(std::string("the run could not be carried out: ") + e.what());
            }
            // Taken after the run, so that runs overlap and just the counting and printing wait
            // for each other.
            std::lock_guard lock(totals_mutex);
            ++totals.runs;
            ++totals.faults[campaign::Name(plan.fault)];
            ++totals.results[report.result];
            ++totals.results_by_fault[campaign::Name(plan.fault)][report.result];
            totals.killed_in_time += report.killed ? 1 : 0;
            if (report.elapsed > totals.longest) {
                totals.longest = report.elapsed;
                totals.longest_run = plan.Describe();
            }
            if (!report.violations.empty()) {
                ++totals.failed;
                PrintViolation(plan, report, false);
            }
            if (totals.runs % 1000 == 0) {
                std::cout << "  " << totals.runs << " runs done" << std::endl;
            }
        }
    };
    std::vector<std::thread> workers;
    // No more threads than runs: 32 jobs for 5 runs start 5 workers.
    for (unsigned j = 0; j < std::min<std::size_t>(options->jobs, runs.size()); ++j) {
        workers.emplace_back(worker, j);
    }
    // The workers hold references to main's locals, so they must all finish before the totals are
    // read or the folder is removed.
    for (auto &w : workers) {
        w.join();
    }
    // Wall-clock time of the campaign, not the sum of the runs, which overlap.
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    std::cout << "runs " << totals.runs << ", violations " << totals.failed << ", total time "
              << static_cast<double>(total.count()) / 1000.0 << " s\n";
    std::cout << "faults by kind:\n";
    for (const auto &[kind, n] : totals.faults) {
        std::cout << "  " << kind << " " << n << ":";
        for (const auto &[code, m] : totals.results_by_fault[kind]) {
            // Result code, then how often it came: "0x12" means code 0 twelve times, not a
            // hexadecimal number.
            std::cout << " " << code << "x" << m;
        }
        std::cout << "\n";
    }
    std::cout << "  (instrument killed before the export returned: " << totals.killed_in_time << ")\n";
    std::cout << "results by code:";
    for (const auto &[code, n] : totals.results) {
        std::cout << " " << code << ":" << n;
    }
    std::cout << "\nlongest run " << totals.longest.count() << " ms: " << totals.longest_run << "\n";
    std::error_code ec;
    fs::remove_all(root, ec);
    // 0 when no run had a violation, 1 when at least one did; 2 is kept for a bad command line or
    // a failed set-up.
    return totals.failed == 0 ? 0 : 1;
}
