// The history library on real database files: every earlier layout brought
// up to date, each kind of bad file kept beside and replaced, records
// written and read back, and unended runs judged by their writer's life.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/file_digest.h"
#include "history/history_file.h"
#include "history/run_csv.h"
#include "history/run_reader.h"
#include "history/run_writer.h"
#include "history/schema.h"
#include "history/time_text.h"
#include "history_integrity.h"
#include "sample_run.h"
#include "scoped_environment.h"
#include "special_paths.h"
#include "temp_folder.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Raw SQL on a file, as another program (or an older one) would run it.
void RunSql(const std::string &path, const std::string &sql)
{
    // Used to build files the library did not make itself. A failed check here returns from this
    // helper only, so the calling test carries on and fails later at whatever it expected of the
    // file.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // SQLite leaves the message null on success and owns it otherwise, so the text is copied
    // before it is freed and never built from a null pointer.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    // Checked only after the close, so a statement that fails leaves no open handle or lock on a
    // file the test still wants to open.
    ASSERT_EQ(code, SQLITE_OK) << text;
}

// Opens read-only so that asking for the version does not bring an old file up to date;
// LayoutOneKeepsItsVerdicts relies on still seeing 1 here. The check is an EXPECT because a fatal
// ASSERT cannot be used in a function that returns a value.
int UserVersion(const std::string &path)
{
    history::Connection connection;
    EXPECT_FALSE(connection.Open(path, history::Connection::Mode::ReadOnly));
    return history::SchemaVersion(connection);
}

// A whole run of this process, ended with outcome.
void WriteRun(const std::string &path, const std::string &serial, std::int64_t startedMs,
              const std::string &outcome = "success")
{
    // The library's calls return an error that tests true when something went wrong, so
    // ASSERT_FALSE means the call succeeded, here and in the tests below.
    history::RunWriter writer;
    ASSERT_FALSE(writer.Open(path));
    // The digest is 32 raw bytes, not hex text. RecordReadsBackAsWritten compares path, size,
    // digest and address with these same values, so a change here needs one there.
    const history::FileRecord file{2, "/srv/kx740.firm", 70000, std::string(32, '\x5a'), 0xC0000};
    ASSERT_FALSE(writer.Begin(testsupport::SampleRunStart(serial, startedMs), std::span(&file, 1)));
    history::Checkpoint done{"verify", 2, 70000, 70000, 100, 0};
    // The run is first saved as Written and then finished with the same checkpoint, which is how
    // the 70000 bytes written are still there when an ended run is read back.
    ASSERT_FALSE(writer.Save(done, history::RunState::Written));
    history::RunEnd end;
    end.endedMs = startedMs + 5000;
    end.outcome = outcome;
    end.codeName = "ROMFEED_OK";
    end.message = "updated";
    ASSERT_FALSE(writer.Finish(end, done));
}

// Takes any error as a test failure but still returns what was read, so callers check the size
// before they index. The empty default filter lets every run through, newest first.
std::vector<history::RunRow> ReadRuns(const std::string &path, const history::RunFilter &filter = {})
{
    history::RunReader reader;
    std::vector<history::RunRow> runs;
    EXPECT_FALSE(reader.Open(path));
    EXPECT_FALSE(reader.Runs(filter, runs));
    return runs;
}

class HistoryFileTest : public testing::Test {
protected:
    // Must stay declared before path_, which is built from it: members are initialised in the
    // order they are declared.
    TempFolder folder_;
    // Only a name at first; no file stands there until a test makes one, so opening it for writing
    // also covers a new history.
    std::string path_ = folder_ / "history.sqlite";
};

// Every layout before the current one, made by the migrations themselves up
// to that step, plus the files a fresh install meets.
TEST_F(HistoryFileTest, EveryEarlierLayoutIsBroughtUpToDate)
{
    struct Case {
        std::string name;
        // Puts a file at the path it is given, or nothing at all for the missing file.
        std::function<void(const std::string &)> make;
    };
    std::vector<Case> cases{
        {"missing file", [](const std::string &) {}},
        {"empty file", [](const std::string &path) { WriteFile(path, ""); }},
        {"database without tables", [](const std::string &path) { RunSql(path, "PRAGMA user_version=0"); }},
    };
    // Runs up to one below the current version, so a migration added to the library brings its own
    // case without a change here.
    for (int version = 1; version < history::kSchemaVersion; ++version) {
        // The version is captured by value because the function runs in the later loop, when this
        // loop's variable is gone.
        cases.push_back({"layout " + std::to_string(version), [version](const std::string &path) {
                             std::string sql;
                             // Layout n is the result of the first n migrations: for version 2,
                             // steps 0 and 1 run and user_version is then set to 2, all as one
                             // script.
                             for (int step = 0; step < version; ++step) {
                                 sql += history::Migrations()[static_cast<std::size_t>(step)].sql;
                             }
                             RunSql(path, sql + "PRAGMA user_version=" + std::to_string(version) + ";");
                         }});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the vector names its file, 0.sqlite, 1.sqlite and so on. This
        // works only while c is a reference into cases; a copy would have an unrelated address.
        const std::string path = folder_ / (std::to_string(&c - cases.data()) + ".sqlite");
        c.make(path);
        const history::Preparation preparation = history::PrepareHistory(path);
        EXPECT_EQ(preparation.state, history::Preparation::State::Ready) << preparation.warning;
        EXPECT_EQ(UserVersion(path), history::kSchemaVersion);
        // The version number alone would not show that the tables fit it, so a run is also written
        // and read back through the layout that resulted.
        WriteRun(path, "KX7400112", 1000);
        EXPECT_EQ(ReadRuns(path).size(), 1u);
    }
}

TEST_F(HistoryFileTest, CurrentLayoutKeepsItsRecords)
{
    WriteRun(path_, "KX7400112", 1000);  // opening migrates the new file
    // A file already at the current version has to come back as Ready, neither replaced nor
    // emptied; the run written above must still be the only one.
    ASSERT_EQ(history::PrepareHistory(path_).state, history::Preparation::State::Ready);
    EXPECT_EQ(ReadRuns(path_).size(), 1u);
}

TEST_F(HistoryFileTest, LaterLayoutIsLeftAlone)
{
    // The table has the right name but none of the expected columns, and 99 has to stay above
    // kSchemaVersion for the file to count as later.
    RunSql(path_, "CREATE TABLE runs (x); PRAGMA user_version=99;");
    const std::string before = ReadFile(path_);
    const history::Preparation preparation = history::PrepareHistory(path_);
    EXPECT_EQ(preparation.state, history::Preparation::State::Unusable);
    EXPECT_NE(preparation.warning.find("later program"), std::string::npos) << preparation.warning;
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // database files.
    EXPECT_TRUE(ReadFile(path_) == before) << "the file was changed";
    // The writer makes the same refusal by itself, with a fault code that a caller can test
    // without reading the warning's text.
    history::RunWriter writer;
    EXPECT_EQ(writer.Open(path_).fault, history::Fault::NewerSchema);
}

// Each kind of bad file: kept beside, byte for byte, and a new history begun.
TEST_F(HistoryFileTest, BadFilesAreKeptBesideAndReplaced)
{
    // A real history cut in half.
    const std::string whole = folder_ / "whole.sqlite";
    // Forty runs make the database large enough to be damaged in the middle; the size check below
    // guards that.
    for (int i = 0; i < 40; ++i) {
        WriteRun(whole, "KX" + std::to_string(i), 1000 + i);
    }
    // Moves whatever a write-ahead log still holds into the main file and empties the log, so that
    // reading the main file alone gives the whole history.
    RunSql(whole, "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string wholeBytes = ReadFile(whole);
    // Above 8192 bytes, half the file is still more than 4096, so the truncated case keeps its
    // complete header and the damaged case has more than 4096 bytes to overwrite.
    ASSERT_GT(wholeBytes.size(), 8192u);

    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const std::vector<Case> cases{
        {"text file", [](const std::string &path) { WriteFile(path, "not a database\n"); }},
        {"short header", [](const std::string &path) { WriteFile(path, std::string("SQLite format 3\0", 16)); }},
        {"truncated database",
         [&](const std::string &path) { WriteFile(path, wholeBytes.substr(0, wholeBytes.size() / 2)); }},
        {"damaged pages",
         [&](const std::string &path) {
             std::string bytes = wholeBytes;
             // The first 4096 bytes, header included, stay as they were. The file still begins
             // like a real database, so looking at the header is not enough to find the damage.
             for (std::size_t i = 4096; i < bytes.size(); ++i) {
                 bytes[i] = static_cast<char>(0xA5);
             }
             WriteFile(path, bytes);
         }},
        {"another program's database", [](const std::string &path) { RunSql(path, "CREATE TABLE notes (t)"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case lets the file always be called history.sqlite, which the check on
        // the kept file's name depends on, and keeps one case's leftovers away from the next.
        TempFolder own;
        const std::string path = own / "history.sqlite";
        c.make(path);
        const std::string before = ReadFile(path);
        const history::Preparation preparation = history::PrepareHistory(path);
        // Fatal, since the checks below read damagedPath and compare the file it names.
        ASSERT_EQ(preparation.state, history::Preparation::State::Replaced) << preparation.warning;
        // Searching for an empty path would succeed in any text; the next check, which asks for
        // the name itself, is what rules out an empty damagedPath.
        EXPECT_NE(preparation.warning.find(preparation.damagedPath), std::string::npos);
        EXPECT_NE(preparation.damagedPath.find("history.sqlite.damaged-"), std::string::npos);
        EXPECT_TRUE(ReadFile(preparation.damagedPath) == before) << "the kept file differs";
        EXPECT_EQ(UserVersion(path), history::kSchemaVersion);
        // The replacement must work as a history and not merely exist: it takes a run and then
        // passes the integrity check.
        WriteRun(path, "KX7400112", 1000);
        EXPECT_EQ(testsupport::HistoryIntegrity(path), "ok");
    }
}

// Files that cannot be written: told, and nothing is moved or deleted.
TEST_F(HistoryFileTest, UnwritableFilesAreReportedAndLeftAlone)
{
    // A path below a plain file cannot be created by anyone, root included, so this part comes
    // before the root check and runs for every user.
    const std::string inFile = folder_ / "plain-file";
    WriteFile(inFile, "x");
    EXPECT_EQ(history::PrepareHistory(inFile + "/history.sqlite").state, history::Preparation::State::Unusable);
    EXPECT_EQ(ReadFile(inFile), "x");

    // The skip leaves the test at once, so only checks that depend on permission bits may stand
    // below it.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "runs as root: permission bits do not stop root from writing";
    }
    WriteRun(path_, "KX7400112", 1000);
    // Done while the file can still be written: afterwards the run has to be found in the main
    // file, without a log that needs folding in.
    RunSql(path_, "PRAGMA wal_checkpoint(TRUNCATE)");
    ::chmod(path_.c_str(), 0444);
    const history::Preparation readOnlyFile = history::PrepareHistory(path_);
    EXPECT_EQ(readOnlyFile.state, history::Preparation::State::Unusable);
    EXPECT_NE(readOnlyFile.warning.find("read-only"), std::string::npos) << readOnlyFile.warning;
    EXPECT_EQ(ReadRuns(path_).size(), 1u);  // still read

    const std::string lockedFolder = folder_ / "locked";
    // With mode 0555 the folder can be entered and listed, but nothing can be created in it. That
    // it is still empty afterwards shows that no half-made history was left behind.
    std::filesystem::create_directory(lockedFolder);
    ::chmod(lockedFolder.c_str(), 0555);
    EXPECT_EQ(history::PrepareHistory(lockedFolder + "/history.sqlite").state, history::Preparation::State::Unusable);
    EXPECT_TRUE(std::filesystem::is_empty(lockedFolder));
}

// What stands at the history path instead of a file was put there by
// someone: refused for what it is, never moved aside or replaced, and the
// readers say the same. A damaged file behind a symbolic link stays too.
TEST_F(HistoryFileTest, PathsThatNameNoFileAreRefusedAndLeftInPlace)
{
    using testsupport::PathKind;
    using testsupport::SpecialPath;
    struct Case {
        const char *name;
        // Gets the history path and a second folder outside its own, which holds the targets of
        // the links so that changes there can be noticed separately.
        std::function<void(const std::string &path, const std::filesystem::path &elsewhere)> make;
        // A part of the warning that PrepareHistory gives; it is searched for, so the words around
        // it may differ.
        const char *said;
        const char *read;  // what a reader says
    };
    const std::vector<Case> cases{
        {"folder",
         [](const std::string &path, const std::filesystem::path &) { WriteFile(path + "/notes.txt", "keep me"); },
         "is a folder, not a history file; it is left as it is", "is a folder"},
        {"FIFO",
         [](const std::string &path, const std::filesystem::path &) {
             SpecialPath(std::filesystem::path(path).parent_path(), PathKind::FifoWithoutWriter, "history.sqlite");
         },
         "is a FIFO, not a history file", "is a FIFO"},
        {"socket",
         [](const std::string &path, const std::filesystem::path &) {
             SpecialPath(std::filesystem::path(path).parent_path(), PathKind::Socket, "history.sqlite");
         },
         "is a socket, not a history file", "is a socket"},
        {"link to a device",
         [](const std::string &path, const std::filesystem::path &) {
             SpecialPath(std::filesystem::path(path).parent_path(), PathKind::DevNull, "history.sqlite");
         },
         "is a character device, not a history file", "is a character device"},
        {"link to a folder",
         [](const std::string &path, const std::filesystem::path &elsewhere) {
             WriteFile((elsewhere / "notes.txt").string(), "keep me");
             std::filesystem::create_symlink(elsewhere, path);
         },
         "is a folder, not a history file", "is a folder"},
        {"link to a damaged file",
         [](const std::string &path, const std::filesystem::path &elsewhere) {
             WriteFile((elsewhere / "history.sqlite").string(), std::string(200, 'n'));
             std::filesystem::create_symlink(elsewhere / "history.sqlite", path);
         },
         "symbolic link and is left as it is", "is not a database"},
    };
    // Every name under a folder with what each file holds and each entry's type.
    const auto contents = [](const std::filesystem::path &folder) {
        // Keyed by full path, so comparing two of these maps shows an entry that was added,
        // removed, renamed, rewritten or turned into another type.
        std::map<std::string, std::string> found;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
            // Asks about the entry itself and not what a link points to. Only regular files are
            // then read: opening a FIFO that has no writer would block the test.
            const auto type = entry.symlink_status().type();
            found[entry.path().string()] =
                type == std::filesystem::file_type::regular ? ReadFile(entry.path()) : std::to_string(int(type));
        }
        return found;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder own;
        TempFolder elsewhere;
        const std::string path = own / "history.sqlite";
        c.make(path, elsewhere.path());
        // Both folders are recorded before the library sees the path and compared after the last
        // reader is done, so a side effect of the readers would show as well.
        const auto before = contents(own.path());
        const auto beforeElsewhere = contents(elsewhere.path());

        const history::Preparation preparation = history::PrepareHistory(path);
        EXPECT_EQ(preparation.state, history::Preparation::State::Unusable);
        // The space after the path makes sure the warning names exactly this path and not a longer
        // one that begins with it.
        EXPECT_NE(preparation.warning.find(path + " "), std::string::npos) << preparation.warning;
        EXPECT_NE(preparation.warning.find(c.said), std::string::npos) << preparation.warning;
        // SetAside is also called directly, because the refusal has to hold without PrepareHistory
        // in front of it; an empty result means nothing was moved.
        EXPECT_TRUE(history::SetAside(path).empty());
        history::RunReader reader;
        // Opening a reader gives an error here, unlike for a missing file, which reads as an empty
        // history.
        EXPECT_NE(reader.Open(path).text.find(c.read), std::string::npos);
        std::vector<history::RunRow> runs;
        // This is the library's function, not the helper of the same name above, which would count
        // the expected error as a test failure.
        EXPECT_NE(history::ReadRuns(path, {}, runs).text.find(c.read), std::string::npos);

        EXPECT_EQ(contents(own.path()), before);
        EXPECT_EQ(contents(elsewhere.path()), beforeElsewhere);
    }
}

TEST(HistoryPathTest, SharedFileThenStateFolderThenHome)
{
    testsupport::ScopedEnvironment environment;
    environment.Set("HOME", "/home/tech");
    // Both variables take precedence over HOME, so values from the surrounding environment have to
    // be cleared before the fallback can be seen.
    environment.Set("TIDEWELL_HISTORY", std::nullopt);
    environment.Set("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(history::DefaultHistoryPath(), "/home/tech/.local/state/tidewell/history.sqlite");
    environment.Set("XDG_STATE_HOME", "relative/state");  // to be ignored
    EXPECT_EQ(history::DefaultHistoryPath(), "/home/tech/.local/state/tidewell/history.sqlite");
    environment.Set("XDG_STATE_HOME", "/var/state");
    EXPECT_EQ(history::DefaultHistoryPath(), "/var/state/tidewell/history.sqlite");
    // This variable names the file itself, so nothing is appended to it, and it wins although
    // XDG_STATE_HOME is still set.
    environment.Set("TIDEWELL_HISTORY", "/srv/line/history.sqlite");
    EXPECT_EQ(history::DefaultHistoryPath(), "/srv/line/history.sqlite");
    // A path given by the caller comes first of all; TIDEWELL_HISTORY is still set at this point
    // and must not matter.
    EXPECT_EQ(history::ChooseHistoryPath(std::string("/tmp/h.sqlite")), "/tmp/h.sqlite");
}

TEST_F(HistoryFileTest, OneConnectionPerThread)
{
    history::Connection first;
    ASSERT_FALSE(first.Open(path_, history::Connection::Mode::ReadWrite));
    history::Connection second;
    // Refused because this thread already holds first, even though both ask for the same file in
    // the same mode.
    EXPECT_TRUE(second.Open(path_, history::Connection::Mode::ReadWrite));
    // Another thread may open the same file while first is still open, which shows that the limit
    // counts per thread and not per process or per file.
    std::thread other([&] {
        history::Connection own;
        EXPECT_FALSE(own.Open(path_, history::Connection::Mode::ReadWrite));
    });
    // Joined before first is closed, so that the other thread's connection really overlaps with
    // it.
    other.join();
    first.Close();
    // Closing gives the thread its turn back, and an object whose earlier open was refused can be
    // used again.
    EXPECT_FALSE(second.Open(path_, history::Connection::Mode::ReadWrite));
}

// SQLite that cannot start (its allocator refuses to set up) hands back no
// connection at all; the thread is still free to open the history once it can.
TEST_F(HistoryFileTest, ThreadOpensAgainAfterSqliteGaveNoConnection)
{
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);  // so that its allocator is known
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);    // it takes its configuration only then
    sqlite3_mem_methods working{};
    // Fetches the current allocator so that it can be changed in one place and put back later.
    // SQLite accepts such configuration only while it is shut down.
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &working), SQLITE_OK);
    sqlite3_mem_methods refusing = working;
    // sqlite3_open starts the library by itself, and a failing xInit makes that start fail, so the
    // open returns an error and a null handle.
    refusing.xInit = [](void *) { return SQLITE_NOMEM; };
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &refusing), SQLITE_OK);
    {
        // The block ends this connection's life before SQLite is shut down and its allocator
        // exchanged again.
        history::Connection connection;
        EXPECT_TRUE(connection.Open(path_, history::Connection::Mode::ReadWrite));
        EXPECT_FALSE(connection.IsOpen());
    }
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // The allocator setting belongs to the whole process; if it stayed in place, each later test
    // that opens a database would fail.
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &working), SQLITE_OK);

    // Opened on the same thread on purpose: if the failed attempt still counted as this thread's
    // connection, this one would be refused.
    history::Connection connection;
    const history::Error error = connection.Open(path_, history::Connection::Mode::ReadWrite);
    EXPECT_FALSE(error) << error.text;
}

TEST_F(HistoryFileTest, RecordReadsBackAsWritten)
{
    const std::string firmware = folder_ / "kx740.firm";
    // The SHA-256 of "abc" is a widely published test value, so the expected digest below does not
    // come from the code being tested.
    WriteFile(firmware, "abc");
    const auto digest = history::DigestOfFile(firmware);
    ASSERT_TRUE(digest);
    EXPECT_EQ(history::HexText(digest->sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(history::DigestOfFile(folder_.path().string()));  // a folder
    const std::string fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(history::DigestOfFile(fifo));  // returns at once: nothing is read

    WriteRun(path_, "KX7400112", 1000);
    const auto runs = ReadRuns(path_);
    ASSERT_EQ(runs.size(), 1u);
    const history::RunRow &run = runs[0];
    EXPECT_EQ(run.state, history::RunState::Ended);
    EXPECT_FALSE(run.interrupted);
    EXPECT_EQ(run.start.serial, "KX7400112");
    EXPECT_EQ(run.start.maker, "KESTRALE");
    EXPECT_EQ(run.start.versionBefore, "1.04");
    // The run carries the id and boot of the process that wrote it, which is what later decides
    // whether an unended run was interrupted.
    EXPECT_EQ(run.start.process.pid, ::getpid());
    EXPECT_EQ(run.start.process.bootId, history::CurrentBootId());
    // Fatal, because the lines below look inside the optional; the same goes for the count of
    // files before files[0].
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->outcome, "success");
    EXPECT_EQ(run.end->message, "updated");
    EXPECT_EQ(run.checkpoint.written, 70000u);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files[0].path, "/srv/kx740.firm");
    EXPECT_EQ(run.files[0].size, 70000u);
    EXPECT_EQ(run.files[0].sha256, std::string(32, '\x5a'));
    EXPECT_EQ(run.files[0].address, 0xC0000u);
}

TEST_F(HistoryFileTest, FilterBySerialSinceAndLimitNewestFirst)
{
    for (int i = 0; i < 6; ++i) {
        // Even turns write A1 at 1000, 3000 and 5000, odd turns B2 at 2000, 4000 and 6000.
        WriteRun(path_, i % 2 == 0 ? "A1" : "B2", 1000 * (i + 1));
    }
    // Written last but started first, so it tells sorting by start time from sorting by the order
    // of writing: it has to come out at the end.
    WriteRun(path_, "C3", 500);
    struct Case {
        // In order: whole serial numbers, earliest start, largest count, and part of a serial
        // number. An empty value leaves that condition out.
        history::RunFilter filter;
        std::vector<std::int64_t> started;
    };
    // The earliest start is inclusive and the limit applies after the other conditions. With 2000,
    // 2 and "2", the runs of B2 at 6000, 4000 and 2000 qualify, and the limit keeps the first two.
    const std::vector<Case> cases{
        {{{}, {}, {}, ""}, {6000, 5000, 4000, 3000, 2000, 1000, 500}},
        {{{"A1"}, {}, {}, ""}, {5000, 3000, 1000}},
        {{{"A1", "C3"}, {}, {}, ""}, {5000, 3000, 1000, 500}},
        {{{}, 3000, {}, ""}, {6000, 5000, 4000, 3000}},
        {{{"B2"}, 3000, 1, ""}, {6000}},
        {{{"nobody"}, {}, {}, ""}, {}},
        // Part of a serial number, in any case; "%" and "_" mean themselves.
        {{{}, {}, {}, "a"}, {5000, 3000, 1000}},
        {{{}, 2000, 2, "2"}, {6000, 4000}},
        {{{}, {}, {}, "%"}, {}},
        {{{}, {}, {}, "_"}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::int64_t> started;
        for (const auto &run : ReadRuns(path_, c.filter)) {
            started.push_back(run.start.startedMs);
        }
        EXPECT_EQ(started, c.started);
    }
    history::RunReader reader;
    std::vector<history::InstrumentRecord> records;
    ASSERT_FALSE(reader.Open(path_));
    ASSERT_FALSE(reader.Instruments(records));
    // A vector of pairs and not a map, so that the order is checked too: one entry for each
    // instrument, by its last run, newest first.
    std::vector<std::pair<std::string, std::int64_t>> last;
    for (const auto &record : records) {
        last.emplace_back(record.last.start.serial, record.last.start.startedMs);
    }
    EXPECT_EQ(last, (std::vector<std::pair<std::string, std::int64_t>>{{"B2", 6000}, {"A1", 5000}, {"C3", 500}}));
}

TEST_F(HistoryFileTest, MissingFileReadsAsEmpty)
{
    // The helper also expects no error, so a history that does not exist yet counts as empty and
    // not as a failure. Reading must not create it either.
    EXPECT_TRUE(ReadRuns(folder_ / "none.sqlite").empty());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "none.sqlite"));
}

// An unended run counts as interrupted once its writer is gone: the process
// ended, its id now names another process, or the computer was restarted;
// a run written on another computer is not judged.
TEST_F(HistoryFileTest, UnendedRunIsInterruptedWhenItsWriterIsGone)
{
    // The layout is made before the fork, so the child only adds its run. The parent opens its own
    // writer after the child has ended, since a SQLite connection must not be carried across a
    // fork.
    ASSERT_EQ(history::PrepareHistory(path_).state, history::Preparation::State::Ready);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No ASSERT in the child: a failed one would return into the test runner and go on with
        // the tests a second time. The result travels as the exit status instead.
        history::RunWriter writer;
        history::RunStart start = testsupport::SampleRunStart("DEAD01", 1000);
        // Taken after the fork, so the run names the child and not the parent, which is still
        // alive when the run is judged.
        start.process = history::ThisProcess();
        // The chain stops at the first call that fails. Leaving through _exit then skips the
        // writer's destructor and all exit handlers, so the run stays unended as if the program
        // had been killed.
        const bool ok = !writer.Open(path_) && !writer.Begin(start, {}) &&
                        !writer.Save({"write", 2, 32768, 76000, 43, 0}, history::RunState::Writing);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting also removes the ended child from the process table; until then its id would still
    // name a process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    // One writer begins all the runs below without finishing them; each Begin adds a new run and
    // leaves the earlier ones unended.
    history::RunWriter writer;
    ASSERT_FALSE(writer.Open(path_));
    // Same computer but another boot id, so its writer cannot be alive whatever its process id
    // says.
    history::RunStart otherBoot = testsupport::SampleRunStart("REBOOT02", 2000);
    otherBoot.process.bootId = "00000000-0000-0000-0000-000000000000";
    ASSERT_FALSE(writer.Begin(otherBoot, {}));
    ASSERT_FALSE(writer.Save({"read-back", 1, 4096, 4096, 100, 0}, history::RunState::Writing));
    history::RunStart reused = testsupport::SampleRunStart("REUSED03", 3000);
    reused.process.startTicks += 1;  // this process's id, another start
    ASSERT_FALSE(writer.Begin(reused, {}));
    // ALIVE04 and EARLY05 carry this process's true identity, one while writing and one before it.
    // Neither may count as interrupted as long as the test runs.
    ASSERT_FALSE(writer.Begin(testsupport::SampleRunStart("ALIVE04", 4000), {}));
    ASSERT_FALSE(writer.Save({"write", 2, 0, 100, 0, 0}, history::RunState::Writing));
    ASSERT_FALSE(writer.Begin(testsupport::SampleRunStart("EARLY05", 5000), {}));
    history::RunStart elsewhere = testsupport::SampleRunStart("ELSEWHERE06", 6000);
    elsewhere.host = "another-" + elsewhere.host;  // its boot and processes are not ours to judge
    elsewhere.process.bootId = "00000000-0000-0000-0000-000000000000";
    ASSERT_FALSE(writer.Begin(elsewhere, {}));
    // Closed before the same thread opens a reader on the file.
    writer.Close();

    std::map<std::string, history::RunRow> bySerial;
    for (auto &run : ReadRuns(path_)) {
        bySerial.emplace(run.start.serial, std::move(run));
    }
    // at() throws for a serial that is not there, so a run lost on the way fails the test and is
    // not judged as an empty record.
    EXPECT_TRUE(bySerial.at("DEAD01").InterruptedWhileWriting());
    // The percentage of the child's last checkpoint: what was saved before the sudden end has to
    // survive it.
    EXPECT_EQ(bySerial.at("DEAD01").checkpoint.percent, 43);
    EXPECT_TRUE(bySerial.at("REBOOT02").InterruptedWhileWriting());
    EXPECT_TRUE(bySerial.at("REUSED03").interrupted);
    EXPECT_FALSE(bySerial.at("REUSED03").InterruptedWhileWriting());  // never began writing
    EXPECT_FALSE(bySerial.at("ALIVE04").interrupted);
    EXPECT_FALSE(bySerial.at("EARLY05").interrupted);
    EXPECT_FALSE(bySerial.at("ELSEWHERE06").interrupted);
    EXPECT_TRUE(history::NeedsUpdateAgain(bySerial.at("DEAD01")));
    EXPECT_FALSE(history::NeedsUpdateAgain(bySerial.at("ALIVE04")));
}

// How one run of an instrument went, as its writer recorded it.
enum class Went {
    Refused,           // ended before writing (a damaged package, not identified, in use)
    CutBeforeWriting,  // its program died before the first write
    CutWriting,        // its program died in the firmware file, at 43 %
    CutAfterVerify,    // every file verified (and said so), then died in the reset
    Failed,            // the firmware file failed to verify
    StoppedBetween,    // stopped after the boot file, the firmware file never sent
    SaidIncomplete,    // ended with status 0, but its writer says a file was left out
    Done,              // ended with status 0, every file written and verified
    DoneUnconfirmed,   // ended with another status, its writer says every file is there
    WritingNow,        // still being written by this process
    CutElsewhere,      // died on another computer: not judged from here
};

// Follows one run from its start and returns at the point where the wanted ending parts from the
// full course. The writer stays open, so the caller can ask for the run's id and begin the next
// one.
void Record(history::RunWriter &writer, const std::string &serial, std::int64_t startedMs, Went went)
{
    history::RunStart start = testsupport::SampleRunStart(serial, startedMs);
    // All these runs are really written by this living process. Changing the boot id is what makes
    // the cut ones look abandoned; WritingNow keeps its true identity.
    if (went == Went::CutBeforeWriting || went == Went::CutWriting || went == Went::CutAfterVerify ||
        went == Went::CutElsewhere) {
        start.process.bootId = "00000000-0000-0000-0000-000000000000";  // its computer restarted since
    }
    if (went == Went::CutElsewhere) {
        start.host = "another-" + start.host;
    }
    const history::FileRecord files[] = {{1, "/srv/kx740.boot", 4096, {}, 0}, {2, "/srv/kx740.firm", 76000, {}, 0}};
    ASSERT_FALSE(writer.Begin(start, files));
    history::RunEnd end;
    end.endedMs = startedMs + 1000;
    // Finished without any Save, with a checkpoint that names no file, so the run counts as one
    // that wrote nothing.
    if (went == Went::Refused) {
        end.exitStatus = 1;
        ASSERT_FALSE(writer.Finish(end, {"check", 0, 0, 0, 0, 0}));
        return;
    }
    if (went == Went::CutBeforeWriting) {
        return;
    }
    // From here on the run has written. The boot file goes from 0 to 4096 of 4096 bytes, but the
    // state stays Writing because the firmware file is still to come.
    ASSERT_FALSE(writer.Save({"write", 1, 0, 4096, 0, 0}, history::RunState::Writing, true));
    ASSERT_FALSE(writer.Save({"verify", 1, 4096, 4096, 100, 0}, history::RunState::Writing));
    if (went == Went::StoppedBetween) {
        end.exitStatus = 3;
        // The state says Written although only the first of the two files in the record was sent,
        // so the state alone must not decide that the instrument is up to date.
        ASSERT_FALSE(writer.Save({"verify", 1, 4096, 4096, 100, 0}, history::RunState::Written));
        ASSERT_FALSE(writer.Finish(end, {"verify", 1, 4096, 4096, 100, 0}));
        return;
    }
    // 32768 of 76000 bytes is 43.1 percent, stored as 43. Failed ends with this same checkpoint.
    const history::Checkpoint cut{"write", 2, 32768, 76000, 43, 0};
    ASSERT_FALSE(writer.Save(cut, history::RunState::Writing));
    // These three leave the same steps behind and differ only in boot id and host, set at the top:
    // cut off, still alive, or not to be judged.
    if (went == Went::CutWriting || went == Went::WritingNow || went == Went::CutElsewhere) {
        return;
    }
    if (went == Went::Failed) {
        end.exitStatus = 3;
        ASSERT_FALSE(writer.Finish(end, cut));
        return;
    }
    const history::Checkpoint verified{"verify", 2, 76000, 76000, 100, 0};
    ASSERT_FALSE(writer.Save(verified, history::RunState::Writing));
    if (went == Went::CutAfterVerify) {
        // No Finish follows to carry the writer's word that every file is there, so it is recorded
        // on its own before the run breaks off.
        ASSERT_FALSE(writer.MarkComplete(true));
        ASSERT_FALSE(writer.Save({"reset", 2, 76000, 76000, 100, 0}, history::RunState::Written));
        return;
    }
    ASSERT_FALSE(writer.Save(verified, history::RunState::Written));
    // The writer's word outweighs the exit status in both directions: status 0 with complete false
    // is short, status 5 with complete true is not. Done leaves complete unset and ends with
    // status 0.
    if (went == Went::SaidIncomplete) {
        end.complete = false;
    } else if (went == Went::DoneUnconfirmed) {
        end.exitStatus = 5;
        end.complete = true;
    }
    ASSERT_FALSE(writer.Finish(end, verified));
}

// The run's own verdict.
bool LeavesItShort(Went went)
{
    // Refused and CutBeforeWriting are absent because they wrote nothing, and CutElsewhere because
    // a run from another computer is not judged.
    return went == Went::CutWriting || went == Went::Failed || went == Went::StoppedBetween ||
           went == Went::SaidIncomplete;
}

// An instrument needs updating again while its last write left it short,
// however many runs that wrote nothing came after; a write that got every
// file there ends that. Each case is an instrument of its own, their runs
// interleaved in one file.
TEST_F(HistoryFileTest, UpdateAgainFollowsTheLastWrite)
{
    struct Case {
        const char *name;
        std::vector<Went> runs;  // oldest first
        // The position is turned into a run id through ids below, since the ids are known only
        // once the runs are recorded.
        int lastWrite;           // index into runs, -1: none
        bool updateAgain;
    };
    const std::vector<Case> cases{
        {"cut off, then refused", {Went::CutWriting, Went::Refused}, 0, true},
        {"cut off, then refused twice", {Went::CutWriting, Went::Refused, Went::Refused}, 0, true},
        {"cut off, then cut off before writing", {Went::CutWriting, Went::CutBeforeWriting}, 0, true},
        {"failed, then refused", {Went::Failed, Went::Refused}, 0, true},
        {"stopped between files", {Went::Done, Went::StoppedBetween}, 1, true},
        {"a file left out", {Went::SaidIncomplete}, 0, true},
        {"cut off, then done", {Went::CutWriting, Went::Done}, 1, false},
        {"cut off, then done but not confirmed", {Went::CutWriting, Went::DoneUnconfirmed}, 1, false},
        {"failed, then verified and cut off in the reset", {Went::Failed, Went::CutAfterVerify}, 1, false},
        {"done, then refused", {Went::Done, Went::Refused}, 0, false},
        {"cut off, being written again now", {Went::CutWriting, Went::WritingNow}, 1, false},
        {"cut off on another computer", {Went::CutElsewhere}, 0, false},
        {"never written", {Went::Refused, Went::CutBeforeWriting}, -1, false},
    };
    history::RunWriter writer;
    ASSERT_FALSE(writer.Open(path_));
    std::vector<std::vector<std::int64_t>> ids(cases.size());
    // Raised by 1000 before each run, so no two runs start together. With 13 cases the first round
    // covers 2000 to 14000, and the second run of SN0 starts at 15000.
    std::int64_t started = 1000;
    // Three is the longest list of runs in the table; a longer one needs a higher bound here, or
    // its last runs would not be recorded.
    for (std::size_t step = 0; step < 3; ++step) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (step < cases[i].runs.size()) {
                // Writes the first run of every instrument, then every second run, and so on, so
                // that runs of one serial are not neighbours in the file.
                Record(writer, "SN" + std::to_string(i), started += 1000, cases[i].runs[step]);
                ids[i].push_back(writer.RunId());
            }
        }
    }
    writer.Close();

    history::RunReader reader;
    ASSERT_FALSE(reader.Open(path_));
    std::vector<history::InstrumentRecord> records;
    ASSERT_FALSE(reader.Instruments(records));
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string serial = "SN" + std::to_string(i);
        std::optional<history::InstrumentRecord> record;
        // Looking up one instrument and listing them all are separate calls; the loop below holds
        // both answers to the same expectations.
        ASSERT_FALSE(reader.Instrument(serial, record));
        ASSERT_TRUE(record);
        const auto listed =
            std::find_if(records.begin(), records.end(), [&](const auto &r) { return r.last.start.serial == serial; });
        ASSERT_NE(listed, records.end());
        for (const history::InstrumentRecord *r : {&*record, &*listed}) {
            EXPECT_EQ(r->last.id, ids[i].back());
            // Ids are compared with -1 standing for no write on both sides, so a last write that
            // should not exist fails as clearly as a wrong one.
            EXPECT_EQ(r->lastWrite ? r->lastWrite->id : -1, c.lastWrite < 0 ? -1 : ids[i][std::size_t(c.lastWrite)]);
            EXPECT_EQ(r->UpdateAgain(), c.updateAgain);
        }
        std::vector<history::RunRow> runs;
        // Besides the instrument's verdict, each run is judged alone: a refused run after a cut
        // one needs nothing itself, while its instrument still does.
        ASSERT_FALSE(reader.Runs({{serial}, {}, {}, ""}, runs));
        ASSERT_EQ(runs.size(), c.runs.size());
        for (std::size_t run = 0; run < runs.size(); ++run) {
            // The table lists runs oldest first and the reader newest first, so with three runs
            // the first one read is entry 2 of the table.
            const Went went = c.runs[c.runs.size() - 1 - run];  // read newest first
            EXPECT_EQ(history::NeedsUpdateAgain(runs[run]), LeavesItShort(went)) << "run " << run;
        }
    }
    // Newest last run first.
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_GT(records[i - 1].last.start.startedMs, records[i].last.start.startedMs);
    }
    std::optional<history::InstrumentRecord> none;
    // An unknown serial is not an error; the optional simply stays empty.
    ASSERT_FALSE(reader.Instrument("nobody", none));
    EXPECT_FALSE(none);
}

// A file of layout 1, with runs as that program wrote them: read as it is
// (a reader changes nothing) and after it is brought up to date, every run
// keeps the verdict it had then, and the instrument's verdict now looks past
// the runs that wrote nothing.
TEST_F(HistoryFileTest, LayoutOneKeepsItsVerdicts)
{
    std::string sql = history::Migrations()[0].sql;
    sql += "PRAGMA user_version=1;";
    struct Row {
        const char *serial;
        const char *state;
        // fileKind and outcome are pasted into the SQL as they stand, so they hold SQL literals: a
        // bare NULL, or text with its own single quotes.
        const char *fileKind;
        const char *outcome;
        bool updateAgain;
    };
    // Inserted in this order into an empty table, the rows get ids 1 to 8, and CUT05 owns both 5
    // and 6. The expectations below count on that.
    const Row rows[] = {
        {"CUT01", "writing", "2", "NULL", true},           {"FAILED02", "ended", "2", "'download-failed'", true},
        {"DONE03", "ended", "2", "'success'", false},      {"REFUSED04", "ended", "0", "'package-mismatch'", false},
        {"CUT05", "writing", "1", "NULL", true},           {"CUT05", "ended", "0", "'not-identified'", false},
        {"UNWRITTEN06", "started", "NULL", "NULL", false}, {"RESET07", "written", "2", "NULL", false},
    };
    // The true host name, so that the runs are judged at all; together with a boot id that is not
    // the current one, the unended rows count as interrupted.
    const std::string host = history::HostName();
    int started = 0;
    for (const Row &row : rows) {
        // Ended rows get an end time and exit status 3, successful ones too, so DONE03 and
        // FAILED02 are told apart by their outcome and not by the status.
        const bool ended = std::string(row.state) == "ended";
        sql += std::string("INSERT INTO runs (started, ended, state, host, user, program_version, front_end, pid,"
                           " pid_start, boot_id, serial, stage, file_kind, percent, outcome, exit_status) VALUES (") +
               std::to_string(++started) + ", " + (ended ? "10" : "NULL") + ", '" + row.state + "', '" + host +
               "', 'tech', '1.0', 'command-line', 1, 1, '00000000-0000-0000-0000-000000000000', '" + row.serial +
               "', 'write', " + row.fileKind + ", 43, " + row.outcome + ", " + (ended ? "3" : "NULL") + ");";
    }
    RunSql(path_, sql);
    // Run twice, on the untouched layout 1 file and after the migration; both answers must equal
    // the same expected map.
    const auto verdicts = [&] {
        std::map<std::int64_t, bool> byId;
        for (const auto &run : ReadRuns(path_)) {
            byId[run.id] = history::NeedsUpdateAgain(run);
        }
        return byId;
    };
    std::map<std::int64_t, bool> expected;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        expected[static_cast<std::int64_t>(i + 1)] = rows[i].updateAgain;
    }
    const std::string before = ReadFile(path_);
    EXPECT_EQ(verdicts(), expected);
    history::RunReader reader;
    ASSERT_FALSE(reader.Open(path_));
    std::optional<history::InstrumentRecord> cut;
    ASSERT_FALSE(reader.Instrument("CUT05", cut));
    ASSERT_TRUE(cut && cut->lastWrite);
    // Run 5 is the write that was cut off. Run 6 came later but stopped before writing, so it is
    // the last run without being the last write.
    EXPECT_EQ(cut->lastWrite->id, 5);
    EXPECT_TRUE(cut->UpdateAgain());
    // Closed before the file's bytes are compared and before PrepareHistory needs to change the
    // layout.
    reader.Close();
    EXPECT_TRUE(ReadFile(path_) == before) << "a reader changed the file";
    EXPECT_EQ(UserVersion(path_), 1);

    ASSERT_EQ(history::PrepareHistory(path_).state, history::Preparation::State::Ready);
    EXPECT_EQ(UserVersion(path_), history::kSchemaVersion);
    EXPECT_EQ(verdicts(), expected);
    // The same reader is opened again after Close, now on the migrated file.
    ASSERT_FALSE(reader.Open(path_));
    std::vector<history::InstrumentRecord> records;
    ASSERT_FALSE(reader.Instruments(records));
    // One verdict for each instrument, not for each run: CUT05 is true here although its newest
    // run on its own is false.
    std::map<std::string, bool> updateAgain;
    for (const auto &record : records) {
        updateAgain[record.last.start.serial] = record.UpdateAgain();
    }
    EXPECT_EQ(updateAgain, (std::map<std::string, bool>{{"CUT01", true},
                                                        {"FAILED02", true},
                                                        {"DONE03", false},
                                                        {"REFUSED04", false},
                                                        {"CUT05", true},
                                                        {"UNWRITTEN06", false},
                                                        {"RESET07", false}}));
}

TEST(TimeTextTest, TypedTimes)
{
    testsupport::ScopedEnvironment environment;
    // Typed times without a zone are local, so the zone is fixed to make the expected numbers hold
    // on every machine; tzset makes the C library read the new value.
    environment.Set("TZ", "UTC");
    ::tzset();
    struct Case {
        const char *text;
        std::optional<std::int64_t> ms;
    };
    // Midnight of 2026-12-14 is 1797206400 seconds; 10:22 adds 37320 and gives 1797243720,
    // returned in milliseconds. Text after "@" is already in seconds. A day such as February 30 is
    // refused, not carried into March.
    const Case cases[] = {
        {"2026-12-14", 1797206400000},
        {"2026-12-14 10:22", 1797243720000},
        {"2026-12-14T10:22:05", 1797243725000},
        {"2026-12-14T10:22:05Z", 1797243725000},
        {"@1797243725", 1797243725000},
        {"2026-02-30", std::nullopt},
        {"2026-12-14 25:00", std::nullopt},
        {"14.12.2026", std::nullopt},
        {"2026-12-14 10", std::nullopt},
        {"", std::nullopt},
        {"@", std::nullopt},
        {"@12x", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(history::ParseTime(c.text), c.ms) << c.text;
    }
    // One moment in three forms: the minute text drops the 5 seconds without rounding, the ISO
    // text carries its offset, and the stamp has no separators.
    EXPECT_EQ(history::MinuteText(1797243725000), "2026-12-14 10:22");
    EXPECT_EQ(history::IsoText(1797243725000), "2026-12-14T10:22:05+00:00");
    EXPECT_EQ(history::StampText(1797243725000), "20261214T102205Z");
    // The C library keeps the zone it read last, so clearing the variable is followed by another
    // tzset; otherwise UTC would linger for later tests.
    environment.Set("TZ", std::nullopt);
    ::tzset();
}

}  // namespace

// Quoting for commas, quotes and line breaks; text a spreadsheet would run
// as a formula gets an apostrophe, numbers stay numbers.
TEST(RunCsvTest, FieldsAreQuotedAndFormulasNeutralised)
{
    // The apostrophe goes in first and the quoting comes after: =1,2 becomes '=1,2 and is then
    // quoted for its comma. A sign alone is no number and gets the apostrophe, while -3 and +12
    // stay. An equals sign matters only at the start, so 1.04= is unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"KX7400112", "KX7400112"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"=1,2", "\"'=1,2\""},
        {"-3", "-3"},
        {"+12", "+12"},
        {"-", "'-"},
        {"1.04=", "1.04="},
    };
    for (const auto &[text, field] : cases) {
        EXPECT_EQ(history::CsvField(text), field) << text;
    }
}
