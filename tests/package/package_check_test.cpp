// The package check against packages made by GNU tar and Python's tarfile,
// plain and compressed, files that are no archives, and the fallback model
// of the program's own ini file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/largest_file.h"
#include "package/package_check.h"
#include "tests/support/damaged_packages.h"
#include "tests/support/package_archives.h"
#include "tests/support/run_program.h"
#include "tests/support/special_paths.h"
#include "tests/support/temp_folder.h"

namespace {

using package::CheckPackageModel;
using package::PackageModels;
using testsupport::ArchiveMember;
using testsupport::Archiver;
using testsupport::RunTar;
using testsupport::TempFolder;
using testsupport::WriteFile;

TEST(PackageInstrumentModel, ParsesTheModelLine)
{
    struct Case {
        const char *line;
        int result;
        const char *model;
    } const cases[] = {
        {"Model: KX740", 0, "KX740"},   {"  Model \t:  KX740-A", 0, "KX740"},
        {"Model:kx7", 0, "kx7"},  // case is kept
        {"Model: KX740\n", 0, "KX740"}, {"model: KX740", 1, ""},
        {"Model KX740", 1, ""},         {"Model: ", 1, ""},
        {"Model: -KX740", 1, ""},       {"", 1, ""},
        {"Modem: KX740", 1, ""},
    };
    for (const Case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(package::ParseInstrumentModel(c.line, out), c.result) << c.line;
        EXPECT_EQ(out, c.model) << c.line;
    }
}

class PackageCheck : public ::testing::Test {
protected:
    int Check(const std::string &path, const char *modelLine)
    {
        return CheckPackageModel(path.c_str(), modelLine, program, models);
    }

    void Pack(Archiver archiver, const std::vector<ArchiveMember> &members, const std::string &out)
    {
        ASSERT_EQ(testsupport::MakeArchive(archiver, folder, members, out), 0) << testsupport::ArchiverName(archiver);
    }

    TempFolder folder;
    std::string program = folder / "bin/Tidewell";
    std::string programIni = folder / "bin/Tidewell.ini";
    std::string archive = folder / "package.tar";
    PackageModels models;
};

TEST_F(PackageCheck, PackageModelIsTheLeadingRunInCapitals)
{
    struct Case {
        const char *content;
        const char *modelLine;
        int result;
        const char *package;
    } const cases[] = {
        {"KX740\n", "Model: KX740", 0, "KX740"},
        {"KX740\r\nsecond line", "Model: KX740", 0, "KX740"},
        {"KX740-rev2", "Model: KX740", 0, "KX740"},
        {"kx740\n", "Model: KX740", 0, "KX740"},  // the package side is turned into capitals
        {"KX740\n", "Model: kx740", 1, "KX740"},  // the instrument side is not
        {"KX741\n", "Model: KX740", 1, "KX741"},
        {"KX7400\n", "Model: KX740", 1, "KX7400"},
    };
    WriteFile(programIni, "[Title]\nModel=Other\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        Pack(Archiver::TarGnu, {{"ModelInfo.txt", c.content}}, archive);
        EXPECT_EQ(Check(archive, c.modelLine), c.result);
        EXPECT_EQ(models.package, c.package);
    }
}

TEST_F(PackageCheck, PackageModelIsAtMost259Bytes)
{
    const std::string longModel(300, 'A');
    Pack(Archiver::TarGnu, {{"ModelInfo.txt", longModel}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_EQ(models.package, std::string(259, 'A'));
}

TEST_F(PackageCheck, FilesWithoutAModelTakeTheProgramsIniModel)
{
    const std::string srec = folder / "boot.srec";
    WriteFile(srec, "S00F000068656C6C6F202020202000003C\nS9030000FC\n");
    // An archive without a ModelInfo.txt, and a compressed file that holds
    // no archive.
    const std::string noModel = folder / "no-model.tar.gz";
    ASSERT_EQ(RunTar(folder.path() / "src", {{"fw.bin", "firmware"}, {"Version.txt", "1.0\n"}},
                     {"-czf", "{out}", "-C", "{src}", "."}, noModel),
              0);
    ASSERT_EQ(testsupport::RunProgram({"gzip", "-k", srec}), 0);
    // Paths the check cannot read are no packages either (their download
    // refuses them); none of them may hold the check.
    const testsupport::SpecialPath fifo(folder.path(), testsupport::PathKind::FifoWithoutWriter, "fifo.tar");

    struct Case {
        const char *ini;  // nullptr: no ini file
        int result;
        const char *package;
    } const cases[] = {
        {"[Title]\nModel=KX740\n", 0, "KX740"},
        {"[title]\nmodel = KX740\n", 0, "KX740"},
        {"[Title]\nModel=KX741\n", 1, "KX741"},
        {"[Title]\nModel=kx740\n", 1, "kx740"},  // taken as it stands
        {"[Title]\nModel=Error\n", 1, ""},
        {"[Title]\nLabel=x\n", 1, ""},  // missing key: the default "Error"
        {nullptr, 1, ""},
        {"[Title]\nModel=KX740KX740KX740KX74\n", 1, "KX740KX740KX740KX74"},  // 19 bytes fit
        {"[Title]\nModel=KX740KX740KX740KX740\n", 1, ""},                    // 20 do not
        {"[Title]\nModel=\n", 1, ""},
    };
    for (const std::string &path : {srec, noModel, srec + ".gz", folder / "missing.bin", folder.path().string(),
                                    std::string("/dev/null"), fifo.path()}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(path + " with " + (c.ini != nullptr ? c.ini : "no ini"));
            std::filesystem::remove(programIni);
            if (c.ini != nullptr) {
                WriteFile(programIni, c.ini);
            }
            EXPECT_EQ(Check(path, "Model: KX740"), c.result);
            EXPECT_EQ(models.package, c.package);
            EXPECT_EQ(models.instrument, "KX740");
        }
    }
}

TEST_F(PackageCheck, NineteenByteFallbackModelMatches)
{
    WriteFile(programIni, "[Title]\nModel=KX740KX740KX740KX74\n");
    WriteFile(folder / "boot.srec", "S9030000FC\n");
    EXPECT_EQ(Check(folder / "boot.srec", "Model: KX740KX740KX740KX74"), 0);
}

TEST_F(PackageCheck, UndeterminedInstrumentModelFails)
{
    WriteFile(programIni, "[Title]\nModel=KX740\n");
    Pack(Archiver::TarGnu, {{"ModelInfo.txt", "KX740\n"}}, archive);
    EXPECT_EQ(Check(archive, ""), 1);
    EXPECT_EQ(models.instrument, "");
    EXPECT_EQ(models.package, "");
}

// A damaged package fails the check whatever the fallback model says, and
// says what is wrong with it.
TEST_F(PackageCheck, DamagedPackagesAreRefusedWithTheirDamage)
{
    WriteFile(programIni, "[Title]\nModel=KX740\n");
    for (const auto &package : testsupport::MakeDamagedPackages(folder.path() / "damaged")) {
        SCOPED_TRACE(package.name);
        EXPECT_EQ(Check(package.path, "Model: KX740"), 1);
        EXPECT_TRUE(models.damage.starts_with(package.damage)) << models.damage;
        EXPECT_EQ(models.package, "");
        EXPECT_EQ(models.file, package.path);
    }
    // The archive they were made from is sound and fits.
    EXPECT_EQ(Check(folder / "damaged/base.tar", "Model: KX740"), 0);
    EXPECT_EQ(models.damage, "");
}

// Archivers end an archive with two zero blocks and may pad it further; a
// ModelInfo.txt of exactly the largest size is still read.
TEST_F(PackageCheck, SoundPackagesAtTheLimits)
{
    WriteFile(programIni, "[Title]\nModel=Other\n");
    Pack(Archiver::TarGnu, {{"ModelInfo.txt", "KX740\n" + std::string(4090, ' ')}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 0) << models.damage;
    Pack(Archiver::TarGnu, {{"ModelInfo.txt", "KX740\n" + std::string(4091, ' ')}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_TRUE(models.damage.starts_with("ModelInfo.txt is too large (4097 bytes")) << models.damage;
    // Without a model entry a sound archive takes the fallback, as before.
    Pack(Archiver::PythonDefault, {{"fw.bin", "x"}}, archive);
    EXPECT_EQ(Check(archive, "Model: Other"), 0) << models.damage;
}

// Packages as people make them with tar, and the verdict on each for a KX740
// whose program's own ini file says KX100: the model the package names, or
// the fallback when it names none.
TEST_F(PackageCheck, VerdictsOnPackagesMadeByTar)
{
    WriteFile(programIni, "[Title]\nModel=KX100\n");
    const std::string fw(3000, 'f');
    const auto whole = [](std::vector<std::string> options) {
        options.insert(options.end(), {"-cf", "{out}", "-C", "{src}", "."});
        return options;
    };
    const std::string longPrefix = [] {
        std::string prefix;
        for (int i = 0; i < 60; ++i) {
            prefix += "./";
        }
        return prefix;
    }();
    struct Layout {
        const char *name;
        std::vector<ArchiveMember> members;
        std::vector<std::string> tar;  // "{out}" and "{src}" stand for the archive and the folder
        int result;
        const char *package;
        const char *needs;  // a compressor tar runs, or nullptr
    } const layouts[] = {
        {"DotOfTheFolder", {{"ModelInfo.txt", "KX999\n"}, {"fw.bin", fw}}, whole({}), 1, "KX999", nullptr},
        {"DotOfTheFolderRightModel", {{"ModelInfo.txt", "KX740\n"}, {"fw.bin", fw}}, whole({}), 0, "KX740", nullptr},
        {"Gzip", {{"ModelInfo.txt", "KX999\n"}, {"fw.bin", fw}}, whole({"-z"}), 1, "KX999", "gzip"},
        {"GzipRightModel", {{"ModelInfo.txt", "KX740\n"}, {"fw.bin", fw}}, whole({"-z"}), 0, "KX740", "gzip"},
        {"Xz", {{"ModelInfo.txt", "KX999\n"}, {"fw.bin", fw}}, whole({"-J"}), 1, "KX999", "xz"},
        {"Zstd", {{"ModelInfo.txt", "KX999\n"}, {"fw.bin", fw}}, whole({"--zstd"}), 1, "KX999", "zstd"},
        {"Bzip2", {{"ModelInfo.txt", "KX999\n"}, {"fw.bin", fw}}, whole({"-j"}), 1, "KX999", "bzip2"},
        {"FormatGnu", {{"ModelInfo.txt", "KX999\n"}}, whole({"--format=gnu"}), 1, "KX999", nullptr},
        {"FormatPax", {{"ModelInfo.txt", "KX999\n"}}, whole({"--format=pax"}), 1, "KX999", nullptr},
        {"FormatUstar", {{"ModelInfo.txt", "KX999\n"}}, whole({"--format=ustar"}), 1, "KX999", nullptr},
        {"FormatV7", {{"ModelInfo.txt", "KX999\n"}}, whole({"--format=v7"}), 1, "KX999", nullptr},
        {"DotPrefixes",
         {{"ModelInfo.txt", "KX999\n"}},
         {"--transform=s,^,./././,", "-cf", "{out}", "-C", "{src}", "ModelInfo.txt"},
         1,
         "KX999",
         nullptr},
        {"LongName",
         {{"ModelInfo.txt", "KX999\n"}},
         {"--transform=s,^," + longPrefix + ",", "-cf", "{out}", "-C", "{src}", "ModelInfo.txt"},
         1,
         "KX999",
         nullptr},
        {"FolderWrongModel", {{"pkg/ModelInfo.txt", "KX999\n"}, {"pkg/fw.bin", fw}}, whole({}), 1, "KX999", nullptr},
        {"FolderRightModel", {{"pkg/ModelInfo.txt", "kx740\n"}, {"pkg/fw.bin", fw}}, whole({}), 0, "KX740", nullptr},
        {"NestedFolderWrongModelGzip", {{"a/b/c/ModelInfo.txt", "KX999\n"}}, whole({"-z"}), 1, "KX999", "gzip"},
        {"FoldersOneWrong",
         {{"a/ModelInfo.txt", "KX740\n"}, {"b/ModelInfo.txt", "KX999\n"}, {"c/ModelInfo.txt", "KX740\n"}},
         whole({}),
         1,
         "KX999",
         nullptr},
        {"FoldersAllRight",
         {{"a/ModelInfo.txt", "KX740\n"}, {"b/ModelInfo.txt", "KX740-rev2\n"}},
         whole({}),
         0,
         "KX740",
         nullptr},
        {"TopLevelOverFolder",
         {{"ModelInfo.txt", "KX740\n"}, {"sub/ModelInfo.txt", "KX999\n"}},
         whole({}),
         0,
         "KX740",
         nullptr},
        {"FolderNamingNoModel", {{"pkg/ModelInfo.txt", "-\n"}}, whole({}), 1, "KX100", nullptr},
        {"NoModelInfo", {{"fw.bin", fw}}, whole({"-z"}), 1, "KX100", "gzip"},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        if (layout.needs != nullptr && !testsupport::HasProgram(layout.needs)) {
            ADD_FAILURE() << layout.needs << " is missing (scripts/setup installs it)";
            continue;
        }
        ASSERT_EQ(RunTar(folder.path() / "src", layout.members, layout.tar, archive), 0);
        EXPECT_EQ(Check(archive, "Model: KX740"), layout.result);
        EXPECT_EQ(models.package, layout.package);
        EXPECT_EQ(models.damage, "");
    }
}

TEST_F(PackageCheck, VersionComesWithTheModels)
{
    WriteFile(programIni, "[Title]\nModel=KX740\n");
    ASSERT_EQ(RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX999\n"}, {"Version.txt", "2.0.1\r\n"}},
                     {"-czf", "{out}", "-C", "{src}", "."}, archive),
              0);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_EQ(models.version, "2.0.1");
    ASSERT_EQ(
        RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX740\n"}}, {"-cf", "{out}", "-C", "{src}", "."}, archive),
        0);
    EXPECT_EQ(Check(archive, "Model: KX740"), 0);
    EXPECT_EQ(models.version, "");
}

// The check reads an open file with pread: the descriptor's offset stays,
// and the messages name the file as the caller does.
TEST_F(PackageCheck, OpenFileIsCheckedInPlace)
{
    WriteFile(programIni, "[Title]\nModel=KX740\n");
    ASSERT_EQ(
        RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX999\n"}}, {"-cf", "{out}", "-C", "{src}", "."}, archive),
        0);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 77, SEEK_SET), 77);
    EXPECT_EQ(CheckPackageModel(fd, "firmware of line 3", "Model: KX740", program, models), 1);
    EXPECT_EQ(models.package, "KX999");
    EXPECT_EQ(models.file, "firmware of line 3");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 77);
    ::close(fd);

    // A descriptor that is no regular file, or none, is no package.
    const testsupport::SpecialPath fifo(folder.path(), testsupport::PathKind::FifoWithoutWriter, "fifo.tar");
    const int fifoFd = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifoFd, 0);
    EXPECT_EQ(CheckPackageModel(fifoFd, "fifo", "Model: KX740", program, models), 0);
    EXPECT_EQ(models.package, "KX740");
    ::close(fifoFd);
    EXPECT_EQ(CheckPackageModel(-1, "none", "Model: KX740", program, models), 0);
}

// A file of 4 GiB or more is not read at all: the fallback decides, whatever
// the archive at its start says.
TEST_F(PackageCheck, FileOfFourGibibytesIsNotRead)
{
    WriteFile(programIni, "[Title]\nModel=KX740\n");
    ASSERT_EQ(
        RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX999\n"}}, {"-cf", "{out}", "-C", "{src}", "."}, archive),
        0);
    // Sparse: zeros after the end blocks, which a reader never gets to.
    std::filesystem::resize_file(archive, package::kLargestFileSent);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_EQ(models.package, "KX999");
    std::filesystem::resize_file(archive, package::kLargestFileSent + 1);
    EXPECT_EQ(Check(archive, "Model: KX740"), 0);
    EXPECT_EQ(models.package, "KX740");
}

}  // namespace
