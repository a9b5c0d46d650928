/*
 * Chooses the path of the history file and makes the file ready for writers. PrepareHistory checks
 * the raw file header first, then opens the database, migrates it and runs a check over its pages.
 * If one of these steps reports damage, the file is renamed and the steps are tried once more on a
 * fresh file. Any other fault, or damage on the second try, ends in the Unusable state with the
 * fault's text as the warning.
 */
#include "history/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "history/schema.h"
#include "history/time_text.h"
#include "platform/regular_file.h"

namespace history {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes

// Most significant byte first, as the SQLite header stores its numbers: the bytes 0x10 0x00 give
// 4096. A count above 4 would shift the first bytes out.
std::uint32_t BigEndian(const std::uint8_t *bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// lstat does not follow links, so a dangling symbolic link also counts as a name already taken.
bool Exists(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The path itself, not what a symbolic link points to.
bool IsRegularFile(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsSymbolicLink(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Zero stands for an empty file, a missing one and anything not regular alike, which is all the
// log test in CheckFileShape needs.
std::uint64_t RegularSize(const std::string &path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size)
                                                                         : 0;
}

Error Damaged(const std::string &path, const char *why)
{
    return {Fault::Damaged, path + " " + why};
}

// Every page read once: damage the header cannot show (broken pages inside).
Error QuickCheck(Connection &connection)
{
    Statement check;
    // The argument 1 ends the check at the first problem found; an intact database gives the
    // single row "ok".
    if (Error error = connection.Prepare("PRAGMA quick_check(1)", check); error) {
        return error;
    }
    if (!check.Step()) {
        return connection.LastError("history check");
    }
    const std::string verdict = check.Text(0);
    return verdict == "ok" ? Error{} : Error{Fault::Damaged, "the history is damaged (" + verdict + ")"};
}

}  // namespace

std::string DefaultHistoryPath()
{
    // An empty variable counts as unset. A value is taken as it stands, even a relative path.
    if (const char *shared = std::getenv("TIDEWELL_HISTORY"); shared != nullptr && *shared != '\0') {
        return shared;
    }
    // The XDG base directory rules: a relative value is to be ignored.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::string(state) + "/tidewell/history.sqlite";
    }
    // Without a home folder the path becomes relative to the working directory.
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/tidewell/history.sqlite";
}

std::string ChooseHistoryPath(const std::optional<std::string> &option)
{
    return option && !option->empty() ? *option : DefaultHistoryPath();
}

Error CheckFileShape(const std::string &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};  // not there yet (or a dangling link SQLite will report)
    }
    if (!S_ISREG(status.st_mode)) {
        // Never the history's to move or replace: someone put it there.
        return {Fault::NotAFile,
                path + " is " + platform::FileTypeName(status.st_mode) + ", not a history file; it is left as it is"};
    }
    // SQLite takes an empty file for a new database, so there is no header to judge yet.
    if (status.st_size == 0) {
        return {};
    }
    platform::RegularFile file(path);
    if (!file.is_open()) {
        // Only a refused permission is reported here; after other failures the shape counts as
        // fine, and the caller's own opening of the database meets them.
        return file.error() == EACCES ? Error{Fault::Unwritable, path + " cannot be read"} : Error{};
    }
    std::array<std::uint8_t, kHeaderSize> header{};
    if (file.ReadAll(header) != header.size()) {
        return Damaged(path, "is too short to be a database");
    }
    // sizeof takes in the terminating zero, so all 16 bytes of the magic must match.
    if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
        return Damaged(path, "is not a database");
    }
    std::uint64_t pageSize = BigEndian(&header[16], 2);
    // The two-byte field cannot hold 65536, so the file format writes that page size as 1.
    if (pageSize == 1) {
        pageSize = 65536;
    }
    // With 4096-byte pages and a count of 10 the file must hold at least 40960 bytes; one of 36864
    // bytes is cut short. The product is taken in 64 bits, because large databases would overflow
    // 32.
    const std::uint32_t changeCounter = BigEndian(&header[24], 4);
    const std::uint32_t pages = BigEndian(&header[28], 4);
    const std::uint32_t validFor = BigEndian(&header[92], 4);
    // The page count is only meant when written with the change counter; a
    // log beside may still hold pages not yet copied into the file.
    if (validFor == changeCounter && pages != 0 && RegularSize(path + "-wal") == 0 &&
        static_cast<std::uint64_t>(status.st_size) < pageSize * pages) {
        return Damaged(path, "is cut short");
    }
    return {};
}

std::string SetAside(const std::string &path)
{
    if (!IsRegularFile(path)) {
        return {};
    }
    std::string target = path + ".damaged-" + StampText(NowMs());
    // rename would silently replace an existing target, so a taken name gets a suffix from "-2" up
    // to "-99"; if the last one is taken too, nothing is moved.
    for (int n = 2; Exists(target) && n < 100; ++n) {
        target = path + ".damaged-" + StampText(NowMs()) + "-" + std::to_string(n);
    }
    if (Exists(target) || ::rename(path.c_str(), target.c_str()) != 0) {
        return {};
    }
    // SQLite finds the log by the database's name, so the companions take the new name as well. A
    // log left behind would lie beside the new database, to which it does not belong.
    for (const char *companion : {"-wal", "-shm"}) {
        if (IsRegularFile(path + companion)) {
            ::rename((path + companion).c_str(), (target + companion).c_str());
        }
    }
    return target;
}

Preparation PrepareHistory(const std::string &path)
{
    Preparation preparation;
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ignored);
    }
    Error error = CheckFileShape(path);
    // The first pass may set a damaged file aside; the second works on the new file and never
    // moves anything, so one call sets aside at most one file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!error) {
            // The connection lives only in this block, so that it is gone before SetAside renames
            // the file.
            Connection connection;
            error = connection.Open(path, Connection::Mode::ReadWrite);
            if (!error) {
                error = Migrate(connection);
            }
            if (!error) {
                error = QuickCheck(connection);
            }
        }
        if (error.fault != Fault::Damaged || attempt == 1) {
            break;
        }
        // Renaming would move the link and not the damaged file it leads to. The fault becomes
        // Unwritable, since the file stays in place.
        if (IsSymbolicLink(path)) {
            error = {Fault::Unwritable, error.text + "; it is reached through a symbolic link and is left as it is"};
            break;
        }
        const std::string aside = SetAside(path);
        if (aside.empty()) {
            error = {Fault::Unwritable, error.text + "; it cannot be moved aside (" + std::strerror(errno) + ")"};
            break;
        }
        preparation.state = Preparation::State::Replaced;
        preparation.damagedPath = aside;
        preparation.warning = error.text + "; it was kept as " + aside + " and a new history was begun";
        // Clearing the error lets the second pass open the path, where ReadWrite mode creates the
        // file.
        error = {};
    }
    // This overrides Replaced when the new file fails too; damagedPath then still names the file
    // that was moved.
    if (error) {
        preparation.state = Preparation::State::Unusable;
        preparation.warning = error.text;
    }
    return preparation;
}

}  // namespace history
