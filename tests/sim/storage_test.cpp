// The file storage through the instrument's file commands, in memory and in
// a folder alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "instrument_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using simtest::Bench;
using simtest::small_config;

using testsupport::TempFolder;

// Drives the instrument's file commands against two storages, one in memory and one in a folder,
// and expects the same replies and error codes from both. Each parameterised test gets a fresh
// bench, sends command strings to it and compares replies, the drained error queue and the
// catalogue. Files are written and read in two steps, first a name and then an execute that uses
// it. The tests at the end look past the commands: at the files on disk, at symbolic links and at
// exporting one storage into another.
enum class Kind { Memory, Folder };

class Storage : public ::testing::TestWithParam<Kind> {
protected:
    // Static, as it runs in the constructor's initialiser list before bench exists. The 32 bytes
    // are small enough for the tests to fill exactly.
    static sim::InstrumentConfig config() {
        auto c = small_config();
        c.storage_size = 32;
        return c;
    }
    // Uses folder.path() while building bench, so folder has to stay declared ahead of bench; it
    // is also removed only after bench is gone.
    Storage()
        : bench(config(), GetParam() == Kind::Memory ? sim::make_memory_storage()
                                                     : sim::make_folder_storage(folder.path() / "store")) {}

    // Builds a block whose header is "#", the number of digits in the length, then the length: 8
    // bytes give "#18", 20 bytes give "#220", none gives "#10". A failed assertion here ends only
    // this helper, not the calling test.
    void put(const std::string &name, const std::string &data) {
        bench.run(":FILE:WRITE:NAME \"" + name + "\"");
        bench.run(":FILE:WRITE:EXECUTE #" + std::to_string(std::to_string(data.size()).size()) +
                  std::to_string(data.size()) + data);
        ASSERT_EQ(bench.errors(), std::vector<int>{}) << name;
    }
    // Leaves the error queue alone; a caller expecting a failure has to check it.
    std::string get(const std::string &name) {
        bench.run(":FILE:READ:NAME \"" + name + "\"");
        return bench.run(":FILE:READ:EXECute?");
    }
    std::string catalog() { return bench.run(":FILE:CAT?"); }

    TempFolder folder;
    Bench bench;
};

TEST_P(Storage, WriteThenReadBack) {
    put("sys/main.bin", "firmware");
    EXPECT_EQ(get("sys/main.bin"), "#18firmware\n");
    EXPECT_EQ(get("/sys/main.bin"), "#18firmware\n");  // a leading "/" names the same file
    // The shorter content replaces the old one whole: the catalogue below shows 2 bytes, not 8.
    put("sys/main.bin", "v2");
    EXPECT_EQ(get("sys/main.bin"), "#12v2\n");
    put("empty.bin", "");
    EXPECT_EQ(get("empty.bin"), "#10\n");
    EXPECT_EQ(catalog(), "\"empty.bin,0,RW\",\"sys/main.bin,2,RW\"\n");
}

TEST_P(Storage, ReadingAMissingFileFailsAtTheName) {
    bench.run(":FILE:READ:NAME \"nothing.bin\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{-256});
    // The failed name was not kept, so the execute has nothing to read and replies with nothing.
    EXPECT_EQ(bench.run(":FILE:READ:EXECute?"), "");
    EXPECT_EQ(bench.errors(), std::vector<int>{-221});  // nothing named
    bench.run(":FILE:WRITE:EXECUTE #11x");
    EXPECT_EQ(bench.errors(), std::vector<int>{-221});
}

TEST_P(Storage, BadNamesAreRefused) {
    // A leading "/" is allowed elsewhere, but "/" alone leaves no name. The others have an empty
    // part, a "." or ".." part, a backslash or a control character.
    for (const char *name : {"", "/", "a//b", "../x", "a/../b", "a/./b", "a\\b", "tab\there", "x/"}) {
        bench.run(std::string(":FILE:WRITE:NAME \"") + name + "\"");
        EXPECT_EQ(bench.errors(), std::vector<int>{-257}) << name;
    }
    bench.run(":FILE:WRITE:NAME " + std::string("unquoted"));
    EXPECT_EQ(bench.errors(), std::vector<int>{-104});
    // An empty catalogue is a pair of quotes, so none of the refused names left a file behind.
    EXPECT_EQ(catalog(), "\"\"\n");
}

TEST_P(Storage, CopyRenameDeleteAndMode) {
    put("sys/main.bin", "old");
    put("sys/temp.bin", "new");
    bench.run(":FILE:COPY \"sys/temp.bin\",\"sys/copy.bin\"");
    // COPY takes a full path as its target, RENAME a bare name that stays in the file's folder:
    // "renamed.bin" becomes "sys/renamed.bin".
    bench.run(":FILE:RENAME \"sys/main.bin\",\"renamed.bin\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    EXPECT_EQ(catalog(), "\"sys/copy.bin,3,RW\",\"sys/renamed.bin,3,RW\",\"sys/temp.bin,3,RW\"\n");

    // Each command has to fail with exactly one error and change nothing, since the steps after
    // the table go on using the same files.
    struct {
        const char *command;
        int error;
    } bad[] = {
        {":FILE:DELETE \"sys/none.bin\"", -256},
        {":FILE:COPY \"sys/none.bin\",\"x.bin\"", -256},
        {":FILE:RENAME \"sys/none.bin\",\"x.bin\"", -256},
        {":FILE:RENAME \"sys/temp.bin\",\"other/x.bin\"", -257},
        {":FILE:MODE \"sys/none.bin\",\"RO\"", -256},
        {":FILE:MODE \"sys/temp.bin\",\"XX\"", -224},
        {":FILE:MODE \"sys/temp.bin\"", -109},
        {":FILE:COPY \"sys/temp.bin\"", -109},
    };
    for (const auto &c : bad) {
        bench.run(c.command);
        EXPECT_EQ(bench.errors(), std::vector<int>{c.error}) << c.command;
    }

    bench.run(":FILE:MODE \"sys/copy.bin\",\"RO\"");
    EXPECT_EQ(bench.run(":FILE:MODE? \"sys/copy.bin\""), "RO\n");
    // Read-only protects the file as a source of delete and rename and as a target of copy, rename
    // and write. The fourth command hits it too: "copy.bin" resolves to "sys/copy.bin".
    for (std::string command :
         {":FILE:DELETE \"sys/copy.bin\"", ":FILE:RENAME \"sys/copy.bin\",\"y.bin\"",
          ":FILE:COPY \"sys/temp.bin\",\"sys/copy.bin\"", ":FILE:RENAME \"sys/temp.bin\",\"copy.bin\"",
          ":FILE:WRITE:NAME \"sys/copy.bin\";:FILE:WRITE:EXECUTE #11z"}) {
        bench.run(command);
        EXPECT_EQ(bench.errors(), std::vector<int>{-250}) << command;
    }
    EXPECT_EQ(get("sys/copy.bin"), "#13new\n");
    // The mode is also accepted without quotes, and it takes effect before the next command of the
    // same message.
    bench.run(":FILE:MODE \"sys/copy.bin\",RW;:FILE:DELETE \"sys/copy.bin\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    EXPECT_EQ(catalog(), "\"sys/renamed.bin,3,RW\",\"sys/temp.bin,3,RW\"\n");
}

// The rotation a storage update runs after its verified temporary copy:
// the target ends up new, backup1 new, backup2 the old target, no temp.
TEST_P(Storage, BackupRotationLeavesTargetAndBothBackups) {
    // The four contents differ, so the final reads show which file each one came from.
    put("sys/main.bin", "old");
    put("sys/backup2.bin", "older");
    put("sys/backup1.bin", "previous");
    put("sys/temp.bin", "new");
    // The order matters. backup2 is made writable and deleted first, which frees its name for the
    // old target. The copy needs temp still in place, so temp is renamed last, and that rename
    // replaces the existing backup1.
    for (const char *command :
         {":FILE:MODE \"sys/backup2.bin\",\"RW\"", ":FILE:DELETE \"sys/backup2.bin\"",
          ":FILE:RENAME \"sys/main.bin\",\"backup2.bin\"", ":FILE:COPY \"sys/temp.bin\",\"sys/main.bin\"",
          ":FILE:RENAME \"sys/temp.bin\",\"backup1.bin\""}) {
        bench.run(command);
        EXPECT_EQ(bench.errors(), std::vector<int>{}) << command;
    }
    EXPECT_EQ(catalog(), "\"sys/backup1.bin,3,RW\",\"sys/backup2.bin,3,RW\",\"sys/main.bin,3,RW\"\n");
    EXPECT_EQ(get("sys/main.bin"), "#13new\n");
    EXPECT_EQ(get("sys/backup1.bin"), "#13new\n");
    EXPECT_EQ(get("sys/backup2.bin"), "#13old\n");
}

TEST_P(Storage, AFileCannotStandWhereAFolderIs) {
    put("sys/main.bin", "x");
    // "sys" exists only as the folder part of "sys/main.bin", yet the memory storage has to refuse
    // it as well.
    bench.run(":FILE:WRITE:NAME \"sys\";:FILE:WRITE:EXECUTE #11y");
    EXPECT_EQ(bench.errors(), std::vector<int>{-257});
}

TEST_P(Storage, WritesBeyondTheStorageSizeFailWithMediaFull) {
    put("a.bin", std::string(20, 'a'));
    // Counting the old 20 bytes as well would make 41 and fail; counted as a replacement it is 21
    // of 32.
    put("a.bin", std::string(21, 'a'));  // a replaced file counts with its new size only
    // 21 + 12 = 33, one byte too many. The copy below would need 42.
    bench.run(":FILE:WRITE:NAME \"b.bin\";:FILE:WRITE:EXECUTE #212" + std::string(12, 'b'));
    EXPECT_EQ(bench.errors(), std::vector<int>{-254});
    bench.run(":FILE:COPY \"a.bin\",\"c.bin\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{-254});
    // 21 + 11 = 32. This also shows that the refused write and copy used up no space.
    put("b.bin", std::string(11, 'b'));  // exactly full
    EXPECT_EQ(catalog(), "\"a.bin,21,RW\",\"b.bin,11,RW\"\n");
}

// The suffix puts the storage into the test's name, as in
// Instrument/Storage.WriteThenReadBack/Folder.
INSTANTIATE_TEST_SUITE_P(Instrument, Storage, ::testing::Values(Kind::Memory, Kind::Folder),
                         [](const auto &param_info) { return param_info.param == Kind::Memory ? "Memory" : "Folder"; });

TEST(FolderStorage, FilesAreVisibleAsWrittenAndReadOnlyLosesWritePermission) {
    TempFolder folder;
    Bench bench(small_config(), sim::make_folder_storage(folder.path()));
    bench.run(":FILE:WRITE:NAME \"sys/main.bin\";:FILE:WRITE:EXECUTE #15hello");
    bench.run(":FILE:MODE \"sys/main.bin\",\"RO\"");
    // The bench is still alive here, so the data has to be on disk once the command is done, not
    // when the storage closes.
    std::ifstream in(folder.path() / "sys" / "main.bin", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hello");
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() / "sys" / "main.bin").c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others; all three have to be clear.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() / "sys"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(FolderStorage, SymbolicLinksAreNotFollowedOutOfTheFolder) {
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "store");
    std::filesystem::create_directories(folder.path() / "outside");
    // The link lies inside the store but leads to a folder beside it.
    std::filesystem::create_directory_symlink(folder.path() / "outside", folder.path() / "store" / "link");
    { std::ofstream(folder.path() / "outside" / "secret.bin") << "secret"; }
    Bench bench(small_config(), sim::make_folder_storage(folder.path() / "store"));
    // Reading through the link looks like a missing file, while writing through it is refused as a
    // bad name.
    bench.run(":FILE:READ:NAME \"link/secret.bin\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{-256});
    bench.run(":FILE:WRITE:NAME \"link/new.bin\";:FILE:WRITE:EXECUTE #11x");
    EXPECT_EQ(bench.errors(), std::vector<int>{-257});
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "outside" / "new.bin"));
}

TEST(FolderStorage, ExportWritesEveryFileWithItsMode) {
    TempFolder folder;
    auto memory = sim::make_memory_storage();
    std::vector<std::uint8_t> data{1, 2, 3};
    ASSERT_EQ(memory->write("a/b.bin", data), sim::StorageStatus::Ok);
    ASSERT_EQ(memory->write("c.bin", data), sim::StorageStatus::Ok);
    ASSERT_EQ(memory->set_read_only("c.bin", true), sim::StorageStatus::Ok);
    ASSERT_TRUE(sim::export_storage(*memory, folder.path() / "out"));
    // A new storage over the exported folder knows only what is on disk, so the read-only mark of
    // c.bin has to have been exported with the file.
    auto exported = sim::make_folder_storage(folder.path() / "out");
    auto files = exported->list();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a/b.bin");
    EXPECT_FALSE(files[0].read_only);
    EXPECT_EQ(files[1].name, "c.bin");
    EXPECT_TRUE(files[1].read_only);
    std::vector<std::uint8_t> back;
    ASSERT_EQ(exported->read("a/b.bin", back), sim::StorageStatus::Ok);
    EXPECT_EQ(back, data);
}

}  // namespace
