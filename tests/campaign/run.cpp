#include "run.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "link/meterio.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "sim_process.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Box {
    std::string text;
    std::string caption;
    unsigned style = 0;
};

thread_local std::vector<Box> *t_boxes = nullptr;

int Present(void *, const char *text, const char *caption, unsigned style)
{
    if (t_boxes != nullptr) {
        t_boxes->push_back({text != nullptr ? text : "", caption != nullptr ? caption : "", style});
    }
    return PF_IDOK;
}

// The beginning of the one message each result code shows (the text up to
// its first placeholder), for the codes a fault of the link or of the
// instrument can bring; the others come from local files or names, which
// the campaign gets right.
std::optional<std::string> MessageStart(std::int32_t code, Export which)
{
    static const std::string commandSend = "Download data: Download command transmission error: comd=";
    static const std::string commandStatus = "Download data: Download command execution error: comd=";
    static const std::string dataSend = "Download data: Send error. ";
    // Shared by every export but FlashWrite: preparation, data, read-back.
    static const std::map<std::int32_t, std::string> transfer{
        {ROMFEED_PREPARE_SEND, "Forwarding preparation: Command transmission error. comd="},
        {ROMFEED_PREPARE_STATUS, "Forwarding preparation: Command execution error. comd="},
        {ROMFEED_COMMAND_SEND, commandSend},
        {ROMFEED_COMMAND_STATUS, commandStatus},
        {ROMFEED_LAST_PIECE, dataSend},
        {ROMFEED_EARLIER_PIECE, dataSend},
        {ROMFEED_DATA_STATUS, "Download data: Execution error "},
        {ROMFEED_READBACK_PREPARE, "Verify beginning: Reading command transmission error: comd="},
        {ROMFEED_READBACK_REQUEST, "Verify inside: Reading command transmission error: comd="},
        {ROMFEED_READBACK_HEADER, "Verify inside: Verify data header reception error: ret="},
        {ROMFEED_READBACK_LENGTH, "Verify inside: Length disagreement of verify data: Rlen="},
        {ROMFEED_READBACK_DATA, "Verify inside: Verify data reception error: ret="},
        {ROMFEED_VERIFY, "Verify error: The transmitted data is not corresponding to receive data. "},
    };
    static const std::map<std::int32_t, std::string> rotation{
        {ROMFEED_MODE_SEND, commandSend},          {ROMFEED_MODE_STATUS, commandStatus},
        {ROMFEED_DELETE_SEND, commandSend},        {ROMFEED_DELETE_STATUS, commandStatus},
        {ROMFEED_RENAME_TARGET_SEND, commandSend}, {ROMFEED_RENAME_TARGET_STATUS, commandStatus},
        {ROMFEED_COPY_SEND, commandSend},          {ROMFEED_COPY_STATUS, commandStatus},
        {ROMFEED_RENAME_COPY_SEND, commandSend},   {ROMFEED_RENAME_COPY_STATUS, commandStatus},
    };
    static const std::map<std::int32_t, std::string> flashWrite{
        {ROMFEED_FLASH_NAME_SEND, "Command transmission error : :FLASh:WRITe:NAME ret="},
        {ROMFEED_FLASH_NAME_STATUS, "Command execution error : :FLASh:WRITe:NAME "},
        {ROMFEED_FLASH_EXECUTE_SEND, "Command transmission error : :FLASh:WRITe:EXECute ret="},
        {ROMFEED_FLASH_EXECUTE_STATUS, "Command execution error : :FLASh:WRITe:EXECute "},
    };
    std::vector<const std::map<std::int32_t, std::string> *> tables;
    switch (which) {
    case Export::DownloadFile:
        tables = {&transfer};
        break;
    case Export::DownloadFpgaFile:
        tables = {&transfer};
        if (code == ROMFEED_FORMAT_OR_SINGLE_PIECE) {
            return dataSend;  // the single piece of a small file
        }
        break;
    case Export::DownloadFileEx:
        tables = {&transfer, &rotation};
        if (code == ROMFEED_FORMAT_OR_SINGLE_PIECE) {
            return dataSend;
        }
        break;
    case Export::FlashWrite:
        tables = {&flashWrite};
        break;
    }
    for (const auto *table : tables) {
        if (const auto found = table->find(code); found != table->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// Whether a message carries the link's time-out error: "ret=7" or, from a
// failed status query, "7;MioSend Error" / "7;MioReceive Error".
bool ShowsTimeOut(const std::string &text)
{
    const std::string code = std::to_string(MIO_ERR_TIMEOUT);
    auto standsAlone = [&](std::size_t at, std::size_t length) {
        const bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const bool after = at + length >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + length]));
        return before && after;
    };
    for (const std::string &form : {"ret=" + code, code + ";Mio"}) {
        for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
            const std::size_t number = form.starts_with("ret=") ? at + 4 : at;
            if (standsAlone(number, code.size())) {
                return true;
            }
        }
    }
    return false;
}

void WriteBytes(const fs::path &path, const Bytes &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes ReadBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stored files by name; temporary files the instrument had not yet renamed
// into place when it was killed are not stored files.
std::map<std::string, Bytes> StoredFiles(const fs::path &folder)
{
    std::map<std::string, Bytes> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && !it->path().filename().string().starts_with(".")) {
            files[fs::relative(it->path(), folder).string()] = ReadBytes(it->path());
        }
    }
    return files;
}

std::string Identity(const std::string &serial) { return "KESTRALE,KX740," + serial + ",1.04"; }

// Opens a new connection and asks for the identity. Empty when it worked,
// else what went wrong.
std::string NewConnectionWorks(const std::string &serial, std::chrono::milliseconds reply_delay)
{
    std::int32_t id = -1;
    const std::string address = "sim:" + serial;
    if (MioInitialize(MIO_WIRE_USB, address.c_str(), &id) != MIO_OK) {
        return "a new connection could not be opened";
    }
    const auto units = (reply_delay + std::chrono::seconds(10)).count() / MIO_TIMEOUT_UNIT_MS;
    MioSetTimeout(id, static_cast<std::int32_t>(units));
    std::string problem;
    char reply[256] = {};
    std::int32_t length = 0;
    if (MioSend(id, "*IDN?") != MIO_OK) {
        problem = "*IDN? could not be sent on a new connection (error " + std::to_string(MioGetLastError(id)) + ")";
    } else if (MioReceive(id, reply, static_cast<std::int32_t>(sizeof reply - 1), &length) != MIO_OK) {
        problem = "no answer to *IDN? on a new connection (error " + std::to_string(MioGetLastError(id)) + ")";
    } else {
        std::string text(reply, static_cast<std::size_t>(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text != Identity(serial)) {
            problem = "a new connection answered *IDN? with '" + text + "'";
        }
    }
    MioFinish(id);
    return problem;
}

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

Bytes FlashWith(const Bytes &file, std::uint64_t offset)
{
    Bytes flash(kFlashSize, 0xFF);
    std::copy(file.begin(), file.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
    return flash;
}

}  // namespace

void InstallMessageCapture() { pf_set_presenter(&Present, nullptr, nullptr, nullptr); }

Runner::Runner(fs::path sim_dir, fs::path work, std::string serial)
    : sim_dir_(std::move(sim_dir)), work_(std::move(work)), serial_(std::move(serial))
{
}

RunReport Runner::Run(const RunPlan &plan)
{
    RunReport report;
    auto violation = [&report](std::string what) { report.violations.push_back(std::move(what)); };

    std::error_code ec;
    fs::remove_all(work_, ec);
    const fs::path local = work_ / "local";
    const fs::path storage = work_ / "storage";
    const fs::path flash_file = work_ / "flash.bin";
    fs::create_directories(local);
    fs::create_directories(storage);

    fs::path local_file;
    switch (plan.which) {
    case Export::DownloadFile:
        local_file = local / "fw.bin";
        break;
    case Export::DownloadFileEx:
        local_file = local / "new.bin";
        WriteBytes(storage / "sys/main.bin", plan.previous);
        WriteBytes(storage / "sys/backup2.bin", plan.older);
        break;
    case Export::DownloadFpgaFile:
        local_file = local / "logic.xyz";
        break;
    case Export::FlashWrite:
        WriteBytes(storage / "fw/image.bin", plan.file);
        break;
    }
    if (!local_file.empty()) {
        WriteBytes(local_file, plan.file);
    }

    std::vector<std::string> base{"--flash-size", std::to_string(kFlashSize), "--flash-file", flash_file.string(),
                                  "--storage-dir", storage.string()};
    std::vector<std::string> options = base;
    options.insert(options.end(), plan.options.begin(), plan.options.end());
    std::optional<testsupport::SimInstrument> sim;
    sim.emplace(options, serial_, sim_dir_);

    std::int32_t id = -1;
    const std::string address = "sim:" + serial_;
    if (MioInitialize(MIO_WIRE_USB, address.c_str(), &id) != MIO_OK) {
        violation("the run's connection could not be opened");
        report.trace = sim->trace();
        return report;
    }

    std::vector<Box> boxes;
    t_boxes = &boxes;
    std::optional<Killer> killer;
    if (plan.fault == FaultKind::Kill) {
        killer.emplace(*sim, plan.kill_after);
    }
    const auto start = Clock::now();
    switch (plan.which) {
    case Export::DownloadFile:
        report.result = downloadFile(id, local_file.c_str(), plan.address, plan.write_size, nullptr);
        break;
    case Export::DownloadFileEx:
        report.result = downloadFileEx(id, local_file.c_str(), "sys/main.bin", "bin", nullptr);
        break;
    case Export::DownloadFpgaFile:
        report.result = downloadFPGAFile(id, local_file.c_str(), "fpga/logic.xyz", "xyz", nullptr);
        break;
    case Export::FlashWrite:
        report.result = FlashWrite(id, "fw/image.bin");
        break;
    }
    report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (killer) {
        report.killed = killer->Finish();
    }
    t_boxes = nullptr;
    MioFinish(id);
    // One connection per instrument: the new one below waits for the
    // instruments other runs were starting, whose forks hold this run's
    // instrument lock until they exec.
    testsupport::WaitForInstrumentStarts();
    for (const Box &box : boxes) {
        report.messages.push_back(box.text);
    }

    // Messages: none after success, exactly one, the step's own, otherwise.
    if (report.result == 0) {
        if (!boxes.empty()) {
            violation("result 0 but a message was shown: " + boxes.front().text);
        }
    } else if (boxes.size() != 1) {
        violation("result " + std::to_string(report.result) + " showed " + std::to_string(boxes.size()) +
                  " messages");
    } else {
        const auto startText = MessageStart(report.result, plan.which);
        if (!startText) {
            violation("result " + std::to_string(report.result) + " cannot come from a fault of the instrument");
        } else if (!boxes[0].text.starts_with(*startText)) {
            violation("result " + std::to_string(report.result) + " showed '" + boxes[0].text + "'");
        }
        if (boxes[0].caption != "romfeed" || boxes[0].style != (PF_MB_OK | PF_MB_ICONWARNING)) {
            violation("message box with caption '" + boxes[0].caption + "' and style " +
                      std::to_string(boxes[0].style));
        }
    }

    // Time: at most one time-out waited out, and only where a fault can
    // make the instrument fall silent. A time-out shows in the message as
    // the link's error code; the wall time is only bounded, as a busy
    // machine stretches the work itself.
    if (!plan.may_time_out && report.result != 0 && boxes.size() == 1 && ShowsTimeOut(boxes[0].text) &&
        report.elapsed >= kCommandTimeOut) {
        violation("waited out a time-out although the instrument never fell silent: " + boxes[0].text);
    }
    auto bound = plan.allowance + (plan.may_time_out && plan.fault != FaultKind::DelayTimeOut ? kLongestTimeOut
                                                                                              : kCommandTimeOut);
    if (report.elapsed > bound) {
        violation("took " + std::to_string(report.elapsed.count()) + " ms, more than " +
                  std::to_string(bound.count()) + " ms");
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
        problem = NewConnectionWorks(serial_, std::chrono::milliseconds(0));
    } else {
        problem = NewConnectionWorks(serial_, plan.reply_delay);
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
    const Bytes flash = ReadBytes(flash_file);
    const auto stored = StoredFiles(storage);
    const Bytes erased(kFlashSize, 0xFF);
    switch (plan.which) {
    case Export::DownloadFile:
        if (report.result == 0) {
            if (flash != FlashWith(plan.file, plan.address)) {
                violation("result 0 but the flash does not hold exactly the file");
            }
        } else if (plan.fault != FaultKind::Refuse) {
            // Nothing but the file's own bytes, wherever the transfer stopped.
            // (A refused offset command raises no error: the next block then
            // lands where the last one ended, and only the read-back shows it.)
            for (std::size_t i = 0; i < flash.size(); ++i) {
                const bool inside = i >= plan.address && i - plan.address < plan.file.size();
                if (flash[i] != 0xFF && !(inside && flash[i] == plan.file[i - plan.address])) {
                    violation("flash byte " + std::to_string(i) + " holds what was never sent");
                    break;
                }
            }
        }
        break;
    case Export::FlashWrite:
        if (report.result == 0 ? flash != FlashWith(plan.file, plan.flash_write_offset)
                               : flash != erased && flash != FlashWith(plan.file, plan.flash_write_offset)) {
            violation(report.result == 0 ? "result 0 but the flash does not hold exactly the stored file"
                                         : "the flash holds a part of the stored file");
        }
        if (stored != std::map<std::string, Bytes>{{"fw/image.bin", plan.file}}) {
            violation("the storage changed");
        }
        break;
    case Export::DownloadFpgaFile:
        if (report.result == 0 && stored != std::map<std::string, Bytes>{{"fpga/logic.xyz", plan.file}}) {
            violation("result 0 but the storage does not hold exactly the file");
        }
        if (flash != erased) {
            violation("the flash changed");
        }
        break;
    case Export::DownloadFileEx:
        if (report.result == 0 &&
            stored != std::map<std::string, Bytes>{{"sys/backup1.bin", plan.file},
                                                   {"sys/backup2.bin", plan.previous},
                                                   {"sys/main.bin", plan.file}}) {
            violation("result 0 but the storage does not hold the file, its copy and the previous one");
        }
        if (flash != erased) {
            violation("the flash changed");
        }
        break;
    }
    if (!report.violations.empty()) {
        report.trace = report.killed ? killed_trace + "(killed; plugged in again)\n" + sim->trace() : sim->trace();
    }
    sim.reset();
    fs::remove_all(work_, ec);
    return report;
}

}  // namespace campaign
