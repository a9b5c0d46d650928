// The cost of the update history, as figures (not a test):
//   1. downloadFile of a 16 MiB firmware file through the update flow
//      (flow::Updater against instrument-sim) with the history's recorder
//      beside the observer and without it, alternating, median of the rounds;
//      the goal is a rate with the recorder of 99 % or more of the one without.
//      Timed twice: the downloads alone (from the flow's download stage to
//      its end, the recorder's work at both ends included) and the whole run
//      (identification and the history file's opening too).
//   2. `tidewell-cli history --serial S --json` over 100,000 records (1,000
//      instruments, 100 runs each), the whole command as a user runs it, and
//      the query alone through the library; the goal is under 50 ms.
//   3. The database file's bytes per record, files and checkpoints included;
//      the goal is under 1 KiB.
//
//   history_bench [ROUNDS [RATE]]   ROUNDS default 5; RATE paces the simulated
//                                   link like a real one (instrument-sim --rate,
//                                   e.g. 30M); default: as fast as it goes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "child_program.h"
#include "flow/observer_pair.h"
#include "flow/updater.h"
#include "history/database.h"
#include "history/history_file.h"
#include "history/run_reader.h"
#include "record/history_recorder.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 16u * 1024u * 1024u;
constexpr std::int32_t kAddress = 0x1000000;  // behind the first 16 MiB
constexpr std::int32_t kWriteSize = 65536;
constexpr int kRecords = 100000;
constexpr int kInstruments = 1000;

struct Silent : flow::UpdateObserver {};

// Notes when the downloads begin (told before the recorder hears of it) and
// when they are done (told after the recorder), so that the recorder's work
// at both ends counts.
struct DownloadClock : flow::UpdateObserver {
    Clock::time_point begun{};
    Clock::time_point done{};
    bool endSide = false;

    void OnStage(flow::Stage stage) override
    {
        if (!endSide && stage == flow::Stage::Download) {
            begun = Clock::now();
        }
    }
    void OnDownloadsDone(std::int32_t) override
    {
        if (endSide) {
            done = Clock::now();
        }
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Seconds of one run of the flow: the whole run, and its downloads alone
// (downloadFile through the flow); negative on failure.
struct RunSeconds {
    double whole = -1.0;
    double downloads = -1.0;
};

RunSeconds TimedRun(const flow::UpdatePlan &plan, const std::string &serial, const std::string *historyPath)
{
    DownloadClock startClock;
    DownloadClock endClock;
    endClock.endSide = true;
    Silent noRecorder;
    record::RecorderSetup setup;
    setup.historyPath = historyPath != nullptr ? *historyPath : std::string();
    setup.frontEnd = record::kFrontEndCommandLine;
    setup.programVersion = "bench";
    record::HistoryRecorder recorder(std::move(setup));
    flow::ObserverPair middle(historyPath != nullptr ? static_cast<flow::UpdateObserver &>(recorder) : noRecorder,
                              endClock);
    flow::ObserverPair all(startClock, middle);
    flow::Updater updater(serial, all);
    recorder.Attach(&updater);
    std::stop_source stop;
    recorder.SetPlan(plan);
    const auto begun = Clock::now();
    const flow::UpdateResult result = updater.Run(plan, stop.get_token());
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (result.outcome != flow::UpdateOutcome::Success || recorder.Failed()) {
        return {};
    }
    return {seconds, std::chrono::duration<double>(endClock.done - startClock.begun).count()};
}

int FlowRates(const testsupport::TempFolder &folder, int rounds, const std::string &rate)
{
    std::vector<std::string> options{"--flash-size", "32M"};
    if (!rate.empty()) {
        options.insert(options.end(), {"--rate", rate});
    }
    testsupport::SimInstrument sim(options, "KX7400112");
    const std::string firmware = folder / "kx740.firm";
    std::string bytes(kFileSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    testsupport::WriteFile(firmware, bytes);
    testsupport::WriteFile(folder / "Tidewell.ini", "[Title]\nModel=KX740\n");
    flow::UpdatePlan plan;
    plan.firmwareFile = firmware;
    plan.selectMask = 2;
    plan.targetNum = 2;
    plan.flashAddress = kAddress;
    plan.writeSize = kWriteSize;
    plan.programPath = folder / "Tidewell";
    const std::string history = folder / "flow.sqlite";
    if (!history::PrepareHistory(history).Usable()) {
        std::fprintf(stderr, "history_bench: cannot prepare %s\n", history.c_str());
        return 1;
    }
    std::vector<double> without;
    std::vector<double> with;
    std::vector<double> downloadsWithout;
    std::vector<double> downloadsWith;
    TimedRun(plan, sim.serial(), nullptr);  // warm the page cache and the link
    for (int round = 0; round < rounds; ++round) {
        const RunSeconds plain = TimedRun(plan, sim.serial(), nullptr);
        const RunSeconds recorded = TimedRun(plan, sim.serial(), &history);
        if (plain.whole < 0 || recorded.whole < 0) {
            std::fprintf(stderr, "history_bench: an update failed\n");
            return 1;
        }
        without.push_back(plain.whole);
        with.push_back(recorded.whole);
        downloadsWithout.push_back(plain.downloads);
        downloadsWith.push_back(recorded.downloads);
    }
    const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
    const auto print = [&](const char *what, const std::vector<double> &plain, const std::vector<double> &recorded) {
        const double rateWithout = mib / Median(plain);
        const double rateWith = mib / Median(recorded);
        std::printf("flow, 16 MiB, link %s, %d rounds, %s: without recorder %.1f MiB/s, with recorder %.1f MiB/s: "
                    "%.1f %% (goal >= 99 %%)\n",
                    rate.empty() ? "unpaced" : rate.c_str(), rounds, what, rateWithout, rateWith,
                    100.0 * rateWith / rateWithout);
    };
    print("downloads", downloadsWithout, downloadsWith);
    print("whole run", without, with);
    return 0;
}

// 100,000 records shaped by the real writer: one run recorded through the
// recorder's writer, then copied with other serial numbers and times.
bool FillHistory(const std::string &path)
{
    if (!history::PrepareHistory(path).Usable()) {
        return false;
    }
    {
        history::RunWriter writer;
        history::RunStart start;
        start.startedMs = 1797243725000;
        start.host = "line-pc-07.lab.example";
        start.user = "technician";
        start.programVersion = "1.0.6.0";
        start.frontEnd = record::kFrontEndCommandLine;
        start.process = history::ThisProcess();
        start.serial = "KX7400000";
        start.maker = "KESTRALE";
        start.model = "KX740";
        start.versionBefore = "1.04";
        start.stage = std::string(flow::to_string(flow::Stage::Check));
        const history::FileRecord files[] = {
            {1, "/srv/firmware/kx740/2.4/bootKx740.bin", 1048576, std::string(32, '\x11'), 0},
            {2, "/srv/firmware/kx740/2.4/kx740.firm", 16777216, std::string(32, '\x22'), 0xC0000}};
        history::Checkpoint done{"verify", 2, 16777216, 16777216, 100, 1797243785000};
        history::RunEnd end{1797243790000, 0, "ROMFEED_OK", "success", 0, "Update has completed successfully.", "",
                            true};
        if (writer.Open(path) || writer.Begin(start, files) || writer.Save(done, history::RunState::Written) ||
            writer.Finish(end, done)) {
            return false;
        }
    }
    history::Connection connection;
    if (connection.Open(path, history::Connection::Mode::ReadWrite)) {
        return false;
    }
    const std::string copies =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRecords - 1) +
        ") INSERT INTO runs (started, ended, state, host, user, program_version, front_end, pid, pid_start, boot_id,"
        " serial, maker, model, version_before, version_after, stage, checkpoint_at, file_kind, file_written,"
        " file_size, percent, result_code, result_name, outcome, exit_status, message, began_writing, complete)"
        " SELECT started + i * 60000, ended + i * 60000, state, host, user, program_version, front_end, pid + i,"
        " pid_start, boot_id, printf('KX74%05d', i % " +
        std::to_string(kInstruments) +
        "), maker, model, version_before, version_after, stage, checkpoint_at + i * 60000, file_kind, file_written,"
        " file_size, percent, result_code, result_name, outcome, exit_status, message, began_writing, complete"
        " FROM runs, n WHERE id = 1;"
        "INSERT INTO files SELECT r.id, f.kind, f.path, f.size, f.sha256, f.address FROM runs r, files f"
        " WHERE f.run = 1 AND r.id > 1;";
    return !connection.Exec("BEGIN") && !connection.Exec(copies.c_str()) && !connection.Exec("COMMIT") &&
           !connection.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

int QueryTimes(const testsupport::TempFolder &folder, int rounds)
{
    const std::string path = folder / "large.sqlite";
    if (!FillHistory(path)) {
        std::fprintf(stderr, "history_bench: cannot fill %s\n", path.c_str());
        return 1;
    }
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    std::printf("file: %d records (2 files each) in %.1f MiB: %.0f bytes per record (goal < 1024)\n", kRecords,
                bytes / (1024.0 * 1024.0), bytes / kRecords);

    const std::string serial = "KX7400042";
    std::vector<double> library;
    std::vector<double> command;
    std::size_t found = 0;
    for (int round = 0; round < rounds * 4; ++round) {
        const auto begun = Clock::now();
        history::RunReader reader;
        history::RunFilter filter;
        filter.serials = {serial};
        std::vector<history::RunRow> runs;
        if (reader.Open(path) || reader.Runs(filter, runs)) {
            return 1;
        }
        library.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        found = runs.size();
    }
    for (int round = 0; round < rounds * 4; ++round) {
        const auto begun = Clock::now();
        const testsupport::ChildOutcome outcome =
            testsupport::RunChild({TIDEWELL_CLI_PATH, "history", "--serial", serial, "--json", "--history", path});
        command.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (outcome.status != 0) {
            std::fprintf(stderr, "history_bench: %s", outcome.err.c_str());
            return 1;
        }
    }
    std::printf("history --serial %s (%zu runs of %d): library query %.2f ms, whole command %.1f ms (goal < 50)\n",
                serial.c_str(), found, kRecords, Median(library), Median(command));

    // Every instrument's last run and last write, as status and list read them.
    library.clear();
    command.clear();
    for (int round = 0; round < rounds * 4; ++round) {
        const auto begun = Clock::now();
        history::RunReader reader;
        std::vector<history::InstrumentRecord> records;
        if (reader.Open(path) || reader.Instruments(records)) {
            return 1;
        }
        library.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        found = records.size();
    }
    for (int round = 0; round < rounds * 4; ++round) {
        const auto begun = Clock::now();
        const testsupport::ChildOutcome outcome =
            testsupport::RunChild({TIDEWELL_CLI_PATH, "status", "--json", "--history", path});
        command.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (outcome.status != 0) {
            std::fprintf(stderr, "history_bench: %s", outcome.err.c_str());
            return 1;
        }
    }
    std::printf("status (%zu instruments, %d runs): library query %.2f ms, whole command %.1f ms\n", found, kRecords,
                Median(library), Median(command));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testsupport::TempFolder folder;
    if (const int failed = QueryTimes(folder, rounds); failed != 0) {
        return failed;
    }
    return FlowRates(folder, rounds, argc > 2 ? argv[2] : "");
}
