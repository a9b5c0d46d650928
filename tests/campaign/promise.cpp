/*
 * Lays out the files of one campaign run, makes its call and judges what came of it. PrepareFiles
 * creates the names that CallExport passes on and CheckHoldings expects, so the literals in these
 * three must stay the same. CheckMessages and CheckHoldings append to the caller's list of
 * violations and keep going, so that one run can report several; NewConnectionWorks returns its
 * finding as text instead. The functions share no changing state, only the constant message
 * tables, so what they know of a run comes in through the plan and the arguments.
 */
#include "promise.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "link/meterio.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;

// The beginning of the one message each result code shows (the text up to
// its first placeholder), for the codes a fault of the link or of the
// instrument can bring; the others come from local files or names, which
// the campaign gets right.
std::optional<std::string> MessageStart(std::int32_t code, Export which)
{
    // Function-local statics are built once, on the first call, and the language guards that step
    // when several threads arrive together. The texts must come before the maps, which copy them.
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
    // The steps only downloadFileEx goes through. Its ten codes share two texts, so the check
    // tells a failed transmission from a failed execution, but not one of these steps from
    // another.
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
    // Pointers to the static maps, which outlive the call, so nothing is copied. An export's list
    // decides which codes it may return: a rotation code from downloadFile finds no entry.
    std::vector<const std::map<std::int32_t, std::string> *> tables;
    switch (which) {
    case Export::DownloadFile:
        tables = {&transfer};
        break;
    case Export::DownloadFpgaFile:
        tables = {&transfer};
        // This code has two meanings by its name, and only the sending one is accepted here. It is
        // in none of the tables, so for DownloadFile and FlashWrite the lookup ends without a
        // text.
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
    // No text means that no fault of the link or the instrument explains the code; CheckMessages
    // turns that into a violation.
    return std::nullopt;
}

// The answer NewConnectionWorks expects, without the line end, which it strips before comparing.
// Serial "S1" gives "KESTRALE,KX740,S1,1.04".
std::string Identity(const std::string &serial)
{
    return "KESTRALE,KX740," + serial + ",1.04";
}

// The whole flash as it must look after success: 0xFF everywhere but at the file's place. The
// caller must keep offset plus file size within `size`, as the copy checks no bounds. With size
// 64, offset 16 and 8 bytes, the file fills 16 to 23.
Bytes FlashWith(const Bytes &file, std::uint64_t offset, std::uint64_t size)
{
    Bytes flash(size, 0xFF);
    std::copy(file.begin(), file.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
    return flash;
}

}  // namespace

// "ret=7" or, from a failed status query, "7;MioSend Error" / "7;MioReceive Error".
bool ShowsTimeOut(const std::string &text)
{
    const std::string code = std::to_string(MIO_ERR_TIMEOUT);
    // Keeps a longer number from passing for the code. Were the code 7, "ret=70" would fail on the
    // digit after it and "17;Mio" on the digit before it. The casts are needed because isdigit is
    // undefined for negative char values.
    auto standsAlone = [&](std::size_t at, std::size_t length) {
        const bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const bool after = at + length >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + length]));
        return before && after;
    };
    for (const std::string &form : {"ret=" + code, code + ";Mio"}) {
        // A rejected match doesn't end the search: it resumes one character on, so in "ret=70
        // ret=7" the second one is still found.
        for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
            // The position of the number itself: behind the four characters of "ret=", or at the
            // match's start in the other form.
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
    // Also catches a file that could not be opened, since writing to a failed stream leaves it
    // failed.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A file that is missing or can't be opened reads as empty, without an error. CheckHoldings then
// compares a flash of no bytes, which equals neither an erased flash of the planned size nor one
// holding the file.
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
    // With the error code, a missing folder gives an empty map instead of an exception, and an
    // error on the way ends the walk with what was found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Only the last part of the path is tested, so a file with an ordinary name inside a dot
        // folder is still listed.
        if (it->is_regular_file() && !it->path().filename().string().starts_with(".")) {
            files[fs::relative(it->path(), folder).string()] = ReadBytes(it->path());
        }
    }
    return files;
}

RunFiles PrepareFiles(const RunPlan &plan, const fs::path &work)
{
    std::error_code ec;
    // Leftovers have to go first: CheckHoldings compares the complete storage after a success, so
    // a stray file from an earlier run would count against this one.
    fs::remove_all(work, ec);
    const fs::path local = work / "local";
    const fs::path storage = work / "storage";
    fs::create_directories(local);
    fs::create_directories(storage);
    fs::path local_file;
    switch (plan.which) {
    case Export::DownloadFile:
        local_file = local / "fw.bin";
        break;
    case Export::DownloadFileEx:
        local_file = local / "new.bin";
        // Different contents in the two files let CheckHoldings see the rotation: after success
        // the bytes of main.bin must have moved to backup2.bin, and the older ones must be gone.
        WriteBytes(storage / "sys/main.bin", plan.previous);
        WriteBytes(storage / "sys/backup2.bin", plan.older);
        break;
    case Export::DownloadFpgaFile:
        local_file = local / "logic.xyz";
        break;
    case Export::FlashWrite:
        // FlashWrite sends no local file; the bytes must already be in the instrument's storage,
        // so local_file stays empty and the write below is skipped.
        WriteBytes(storage / "fw/image.bin", plan.file);
        break;
    }
    if (!local_file.empty()) {
        WriteBytes(local_file, plan.file);
    }
    // The flash file is only named here, not created.
    return {local_file, storage, work / "flash.bin"};
}

std::int32_t CallExport(std::int32_t id, const RunPlan &plan, const fs::path &local_file)
{
    switch (plan.which) {
    case Export::DownloadFile:
        return downloadFile(id, local_file.c_str(), plan.address, plan.write_size, nullptr);
    case Export::DownloadFileEx:
        return downloadFileEx(id, local_file.c_str(), "sys/main.bin", "bin", nullptr);
    case Export::DownloadFpgaFile:
        return downloadFPGAFile(id, local_file.c_str(), "fpga/logic.xyz", "xyz", nullptr);
    case Export::FlashWrite:
        return FlashWrite(id, "fw/image.bin");
    }
    // Reached only for a value outside the enumeration, as each enumerator returns above.
    return ROMFEED_PARAMETER;
}

void CheckMessages(const RunPlan &plan, std::int32_t result, const std::vector<Box> &boxes,
                   std::vector<std::string> &violations)
{
    if (result == 0) {
        if (!boxes.empty()) {
            violations.push_back("result 0 but a message was shown: " + boxes.front().text);
        }
    } else if (boxes.size() != 1) {
        violations.push_back("result " + std::to_string(result) + " showed " + std::to_string(boxes.size()) +
                             " messages");
    } else {
        // Only the beginning is compared, because the values that follow it differ from run to
        // run.
        const auto startText = MessageStart(result, plan.which);
        if (!startText) {
            violations.push_back("result " + std::to_string(result) + " cannot come from a fault of the instrument");
        } else if (!boxes[0].text.starts_with(*startText)) {
            violations.push_back("result " + std::to_string(result) + " showed '" + boxes[0].text + "'");
        }
        // Checked whatever the text was, so one box can bring two violations.
        if (boxes[0].caption != "romfeed" || boxes[0].style != (PF_MB_OK | PF_MB_ICONWARNING)) {
            violations.push_back("message box with caption '" + boxes[0].caption + "' and style " +
                                 std::to_string(boxes[0].style));
        }
    }
}

// Problems after the opening are collected in a string rather than returned at once, so that each
// path reaches MioFinish. Only a failed opening returns early, with no connection to close.
std::string NewConnectionWorks(const std::string &address, const std::string &serial,
                               std::chrono::milliseconds reply_delay)
{
    std::int32_t id = -1;
    if (MioInitialize(MIO_WIRE_USB, address.c_str(), &id) != MIO_OK) {
        return "a new connection could not be opened";
    }
    // Ten seconds on top of the delay the instrument was told to add, so that a slow reply isn't
    // taken for a dead connection. A delay of 2 s gives 12000 ms, which is then divided into the
    // link's units, rounding down.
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
        // Strips any mix of line ends, so "\n" and "\r\n" replies compare alike.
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

namespace {

// Nothing but the file's own bytes at its place, wherever writing stopped:
// empty, or the problem with the first byte that is neither erased nor the
// file's.
std::string OnlyFileBytes(const Bytes &flash, const Bytes &file, std::size_t at)
{
    for (std::size_t i = 0; i < flash.size(); ++i) {
        // `i >= at` must come first: the subtraction is unsigned and would wrap below the file's
        // start. With at 16 and 8 bytes, 15 and 24 are outside, 16 and 23 inside.
        const bool inside = i >= at && i - at < file.size();
        if (flash[i] != 0xFF && !(inside && flash[i] == file[i - at])) {
            return "flash byte " + std::to_string(i) + " holds what was never sent";
        }
    }
    return {};
}

}  // namespace

// A result of 0 is held to an exact match. After a failure the demands depend on the export, as
// each may stop in a different state.
void CheckHoldings(const RunPlan &plan, std::int32_t result, const Bytes &flash,
                   const std::map<std::string, Bytes> &stored, HoldingsLeeway leeway,
                   std::vector<std::string> &violations)
{
    const Bytes erased(plan.flash_size, 0xFF);
    switch (plan.which) {
    case Export::DownloadFile:
        if (result == 0) {
            if (flash != FlashWith(plan.file, plan.address, plan.flash_size)) {
                violations.push_back("result 0 but the flash does not hold exactly the file");
            }
        } else if (!leeway.refused_offset) {
            // (A refused offset command raises no error: the next block then
            // lands where the last one ended, and only the read-back shows it.)
            if (std::string problem = OnlyFileBytes(flash, plan.file, plan.address); !problem.empty()) {
                violations.push_back(problem);
            }
        }
        break;
    case Export::FlashWrite:
        if (result == 0) {
            if (flash != FlashWith(plan.file, plan.flash_write_offset, plan.flash_size)) {
                violations.push_back("result 0 but the flash does not hold exactly the stored file");
            }
        } else if (leeway.killed) {
            if (std::string problem = OnlyFileBytes(flash, plan.file, plan.flash_write_offset); !problem.empty()) {
                violations.push_back(problem);
            }
        } else if (flash != erased && flash != FlashWith(plan.file, plan.flash_write_offset, plan.flash_size)) {
            // Alive, the instrument copies the stored file whole or not at all.
            violations.push_back("the flash holds a part of the stored file");
        }
        // Checked for every result, since this export only reads the stored file.
        if (stored != std::map<std::string, Bytes>{{"fw/image.bin", plan.file}}) {
            violations.push_back("the storage changed");
        }
        break;
    case Export::DownloadFpgaFile:
        // Map equality covers names and contents, so an extra file fails as well. After a failure
        // the storage isn't judged, but the flash must still be untouched.
        if (result == 0 && stored != std::map<std::string, Bytes>{{"fpga/logic.xyz", plan.file}}) {
            violations.push_back("result 0 but the storage does not hold exactly the file");
        }
        if (flash != erased) {
            violations.push_back("the flash changed");
        }
        break;
    case Export::DownloadFileEx:
        // On success the new file stands under two names and the former target under the third;
        // `older` must no longer appear.
        if (result == 0 && stored != std::map<std::string, Bytes>{{"sys/backup1.bin", plan.file},
                                                                  {"sys/backup2.bin", plan.previous},
                                                                  {"sys/main.bin", plan.file}}) {
            violations.push_back("result 0 but the storage does not hold the file, its copy and the previous one");
        }
        if (flash != erased) {
            violations.push_back("the flash changed");
        }
        break;
    }
}

}  // namespace campaign
