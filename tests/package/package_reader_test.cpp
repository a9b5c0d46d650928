// The package reader against archives made by GNU tar (every format, each
// compressor) and Python's tarfile, the damaged packages, and files that are
// no archives; read from a descriptor and from memory alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "package/package_reader.h"
#include "tests/support/damaged_packages.h"
#include "tests/support/package_archives.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace {

using package::Contents;
using testsupport::ArchiveMember;
using testsupport::Archiver;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunTar;
using testsupport::TempFolder;
using testsupport::WriteFile;

// An open descriptor, closed at the end of the scope.
class OpenFile {
public:
    // A failed open is not reported here: fd_ is then -1, which the destructor leaves alone and
    // which the caller has to check, as Read does.
    explicit OpenFile(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // With a copy, two objects would close the same number, and the second close could hit a
    // descriptor that was opened in between and belongs to someone else.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads the file from its descriptor and from memory, which must agree.
Contents Read(const std::string &path)
{
    const OpenFile file(path);
    // Not ASSERT: gtest's fatal checks return without a value, which a function that returns
    // Contents cannot do. So ReadPackage runs even when the open failed, with -1.
    EXPECT_GE(file.fd(), 0) << path;
    Contents fromFile = package::ReadPackage(file.fd());
    const std::string bytes = ReadFile(path);
    // The span only points into bytes, so bytes has to live until ReadPackage returns.
    const Contents fromMemory = package::ReadPackage(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
    EXPECT_EQ(fromFile.isArchive, fromMemory.isArchive) << path;
    EXPECT_EQ(fromFile.damage, fromMemory.damage) << path;
    EXPECT_EQ(fromFile.modelInfo, fromMemory.modelInfo) << path;
    // Compared unsorted, so both ways of reading must list the folder texts in the same order too.
    // The tests that get this result may then check it alone and still cover both ways.
    EXPECT_EQ(fromFile.folderModelInfos, fromMemory.folderModelInfos) << path;
    EXPECT_EQ(fromFile.version, fromMemory.version) << path;
    return fromFile;
}

// Takes a copy, so the lists compared keep their own order. Duplicates stay in: a text that the
// reader handed over twice would still fail against an expected list that names it once.
std::vector<std::string> Sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

// 70001 bytes are 136 full blocks of 512 and 369 bytes more, so 143 bytes of padding follow. A
// reader that skipped only the data would look for the next header in the wrong place.
const std::string kFirmware(70001, 'f');  // no multiple of 512: padding to skip

// A package as tar lays it out, and what the reader must find in it.
struct Layout {
    // Names the row in failure messages and also the archive's file, so it must not hold a slash.
    std::string name;
    std::vector<ArchiveMember> members;
    std::vector<std::string> tar;  // arguments; "{out}" and "{src}" stand for the archive and the folder
    // No value means that the reader must find no top-level ModelInfo.txt, which differs from
    // finding an empty one.
    std::optional<std::string> modelInfo;
    std::vector<std::string> folderModelInfos;  // in any order
    std::optional<std::string> version;
    const char *needs;  // a compressor tar runs, or nullptr
};

// Puts the row's options before the common arguments: {"-z"} becomes -z --sort=name -cf {out} -C
// {src} . and so on. "{out}" has to stay right behind -cf, which takes it as its value. Packing
// "." makes the stored names begin with "./", and --sort=name keeps the order of entries
// independent of the file system.
std::vector<std::string> WholeFolder(std::vector<std::string> options)
{
    options.insert(options.end(), {"--sort=name", "-cf", "{out}", "-C", "{src}", "."});
    return options;
}

std::vector<Layout> Layouts()
{
    // The expected values show what the reader trims: the model text keeps its "\n", while the
    // version loses its "\r\n".
    const std::vector<ArchiveMember> topLevel = {
        {"ModelInfo.txt", "KX999\n"}, {"Version.txt", "2.0.1\r\n"}, {"fw.bin", kFirmware}};
    // 60 times "./" is 120 characters, and with the 13 of ModelInfo.txt the name has 133, too many
    // for the 100-byte name field. The name still means the top level, so the reader must find the
    // model there.
    const std::string longPrefix = [] {
        std::string prefix;
        for (int i = 0; i < 60; ++i) {
            prefix += "./";
        }
        return prefix;
    }();
    const std::nullopt_t none = std::nullopt;
    const std::vector<std::string> noFolders;
    // Some rows pack named members instead of the whole folder, and what they leave out must be
    // missing from the result: the long-name rows name only ModelInfo.txt, so they expect no
    // version. The --transform expressions use commas as separators because the text they insert
    // holds slashes. A backslash in a member's name is an ordinary character to a Linux file
    // system, so it reaches the archive as part of the name.
    std::vector<Layout> layouts = {
        {"DotOfTheFolder", topLevel, WholeFolder({}), "KX999\n", noFolders, "2.0.1", nullptr},
        {"Gzip", topLevel, WholeFolder({"-z"}), "KX999\n", noFolders, "2.0.1", "gzip"},
        {"Xz", topLevel, WholeFolder({"-J"}), "KX999\n", noFolders, "2.0.1", "xz"},
        {"Zstd", topLevel, WholeFolder({"--zstd"}), "KX999\n", noFolders, "2.0.1", "zstd"},
        {"Bzip2", topLevel, WholeFolder({"-j"}), "KX999\n", noFolders, "2.0.1", "bzip2"},
        {"FormatGnu", topLevel, WholeFolder({"--format=gnu"}), "KX999\n", noFolders, "2.0.1", nullptr},
        {"FormatPax", topLevel, WholeFolder({"--format=pax"}), "KX999\n", noFolders, "2.0.1", nullptr},
        {"FormatUstar", topLevel, WholeFolder({"--format=ustar"}), "KX999\n", noFolders, "2.0.1", nullptr},
        {"FormatV7", topLevel, WholeFolder({"--format=v7"}), "KX999\n", noFolders, "2.0.1", nullptr},
        {"GzipPax", topLevel, WholeFolder({"-z", "--format=pax"}), "KX999\n", noFolders, "2.0.1", "gzip"},
        {"NamesAsGiven",
         topLevel,
         {"-cf", "{out}", "-C", "{src}", "fw.bin", "Version.txt", "ModelInfo.txt"},
         "KX999\n",
         noFolders,
         "2.0.1",
         nullptr},
        {"ThreeDotPrefixes",
         topLevel,
         {"--transform=s,^,./././,", "-cf", "{out}", "-C", "{src}", "ModelInfo.txt", "Version.txt"},
         "KX999\n",
         noFolders,
         "2.0.1",
         nullptr},
        // Names over 100 bytes: a GNU long-name entry, a pax path record.
        {"LongNameGnu",
         topLevel,
         {"--format=gnu", "--transform=s,^," + longPrefix + ",", "-cf", "{out}", "-C", "{src}", "ModelInfo.txt"},
         "KX999\n",
         noFolders,
         none,
         nullptr},
        {"LongNamePax",
         topLevel,
         {"--format=pax", "--transform=s,^," + longPrefix + ",", "-cf", "{out}", "-C", "{src}", "ModelInfo.txt"},
         "KX999\n",
         noFolders,
         none,
         nullptr},
        {"CapitalName", {{"MODELINFO.TXT", "KX999\n"}}, WholeFolder({}), "KX999\n", noFolders, none, nullptr},
        {"BackslashAfterDot", {{".\\ModelInfo.txt", "KX999\n"}}, WholeFolder({}), "KX999\n", noFolders, none, nullptr},
        {"FolderOnly",
         {{"pkg/ModelInfo.txt", "KX999\n"}, {"pkg/fw.bin", kFirmware}},
         WholeFolder({}),
         none,
         {"KX999\n"},
         none,
         nullptr},
        {"FolderOnlyGzip", {{"pkg/ModelInfo.txt", "KX999\n"}}, WholeFolder({"-z"}), none, {"KX999\n"}, none, "gzip"},
        {"FolderBehindBackslash",
         {{"pkg\\ModelInfo.txt", "KX999\n"}},
         WholeFolder({}),
         none,
         {"KX999\n"},
         none,
         nullptr},
        // The same text twice is kept once.
        {"NestedFolders",
         {{"a/ModelInfo.txt", "KX740\n"}, {"a/b/c/ModelInfo.txt", "KX740\n"}, {"d/modelinfo.txt", "kx999 rev 2\n"}},
         WholeFolder({}),
         none,
         {"KX740\n", "kx999 rev 2\n"},
         none,
         nullptr},
        // ustar keeps the folders of a long path in its prefix field.
        {"LongFolderUstar",
         {{std::string(60, 'd') + "/" + std::string(60, 'e') + "/ModelInfo.txt", "KX999\n"}},
         WholeFolder({"--format=ustar"}),
         none,
         {"KX999\n"},
         none,
         nullptr},
        {"TopAndFolder",
         {{"ModelInfo.txt", "KX740\n"}, {"sub/ModelInfo.txt", "KX999\n"}},
         WholeFolder({}),
         "KX740\n",
         {"KX999\n"},
         none,
         nullptr},
        {"FolderVersionIsNoVersion", {{"sub/Version.txt", "2.0.1\n"}}, WholeFolder({}), none, noFolders, none, nullptr},
        {"VersionWithAComma", {{"Version.txt", "2,0\n"}}, WholeFolder({}), none, noFolders, none, nullptr},
    };
    return layouts;
}

TEST(PackageReader, LayoutsMadeByTar)
{
    // The rows share one "src" folder, and most of them pack all of it. Their expectations hold
    // only if RunTar leaves nothing there from the row before: FolderOnly expects no top-level
    // model, though earlier rows put one in.
    TempFolder folder;
    for (const Layout &layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        // A missing compressor fails the test instead of skipping the row quietly, and the rows
        // after it still run.
        if (layout.needs != nullptr && !testsupport::HasProgram(layout.needs)) {
            ADD_FAILURE() << layout.needs << " is missing (scripts/setup installs it)";
            continue;
        }
        const std::string archive = folder / (layout.name + ".tar");
        // This one ends the whole loop, so the rows after a failed tar go unchecked.
        ASSERT_EQ(RunTar(folder.path() / "src", layout.members, layout.tar, archive), 0);
        const Contents contents = Read(archive);
        EXPECT_TRUE(contents.isArchive);
        EXPECT_EQ(contents.damage, "");
        EXPECT_EQ(contents.modelInfo, layout.modelInfo);
        // Both sides are sorted because a Layout does not fix the order of the folder texts.
        EXPECT_EQ(Sorted(contents.folderModelInfos), Sorted(layout.folderModelInfos));
        EXPECT_EQ(contents.version, layout.version);
    }
}

class PackageArchivers : public ::testing::TestWithParam<Archiver> {
protected:
    // The archive of the members as the reader finds it.
    Contents Pack(const std::vector<ArchiveMember> &members)
    {
        // Not ASSERT, for the same reason as in Read: the method returns a value. The archive
        // stays on disk after the call, so a test can cut it and read it again.
        EXPECT_EQ(testsupport::MakeArchive(GetParam(), folder, members, archive), 0);
        return Read(archive);
    }

    // Must be declared before archive, whose initial value is built from it; members are
    // initialized in the order of their declaration. gtest makes a new fixture for each test and
    // parameter, so no two of them share a folder.
    TempFolder folder;
    std::string archive = folder / "package.tar";
};

TEST_P(PackageArchivers, TopLevelModelInfoInAnyCase)
{
    // Each spelling goes into an archive of its own, so a match cannot come from another spelling.
    for (const char *name : {"ModelInfo.txt", "MODELINFO.TXT", "modelinfo.txt", "mODELiNFO.tXT"}) {
        SCOPED_TRACE(name);
        const Contents contents = Pack({{name, "KX740\n"}, {"fw.bin", std::string(1000, 'f')}});
        EXPECT_EQ(contents.damage, "");
        EXPECT_EQ(contents.modelInfo, "KX740\n");
    }
}

TEST_P(PackageArchivers, ModelInfoAfterLargeAndEmptyEntries)
{
    // The entries listed before ModelInfo.txt hold 70001, 1 and 0 bytes, which take 137, 1 and 0
    // data blocks. One block too many or too few skipped for any of them, and the reader would
    // miss the model's header.
    const Contents contents = Pack({{"big.bin", std::string(70001, 'b')},
                                    {"small.txt", "x"},
                                    {"empty.txt", ""},
                                    {"ModelInfo.txt", "KX740-rev2\n"},
                                    {"Version.txt", "3.1\n"}});
    EXPECT_EQ(contents.damage, "");
    EXPECT_EQ(contents.modelInfo, "KX740-rev2\n");
    EXPECT_EQ(contents.version, "3.1");
}

TEST_P(PackageArchivers, ModelInfoAfterAnEntryWithALongName)
{
    // The name below has 124 characters and the name field holds 100. ustar can move only whole
    // folders into its prefix field, and this name has no slash to split at.
    if (GetParam() == Archiver::TarUstar || GetParam() == Archiver::PythonUstar) {
        GTEST_SKIP() << "ustar has no room for a long name without a folder";
    }
    const Contents contents = Pack({{std::string(120, 'n') + ".bin", "data"}, {"ModelInfo.txt", "KX740\n"}});
    EXPECT_EQ(contents.damage, "");
    EXPECT_EQ(contents.modelInfo, "KX740\n");
}

TEST_P(PackageArchivers, ModelInfoInAFolderIsNotTheTopOne)
{
    // Deep enough that the name field alone holds "ModelInfo.txt" in formats
    // that split long paths.
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/ModelInfo.txt";
    for (const std::string &name : {std::string("pkg/ModelInfo.txt"), deep}) {
        SCOPED_TRACE(name);
        const Contents contents = Pack({{name, "KX740\n"}});
        EXPECT_EQ(contents.damage, "");
        EXPECT_EQ(contents.modelInfo, std::nullopt);
        EXPECT_EQ(contents.folderModelInfos, std::vector<std::string>{"KX740\n"});
    }
}

TEST_P(PackageArchivers, CutAnywhereIsDamaged)
{
    Pack({{"fw.bin", std::string(3000, 'f')}, {"ModelInfo.txt", "KX740\n"}});
    const std::string whole = ReadFile(archive);
    // The first member is all 'f', so the text found is the model's data. In plain ustar it starts
    // at 4096: a header, six blocks for the 3000 bytes, and the second header. The cuts then fall
    // at 4099, 3796, 700, 300 and 4608.
    const std::size_t modelData = whole.find("KX740\n");
    // Without this check a failed search would go unnoticed: npos + 3 wraps round to 2, and the
    // cuts would fall in places that mean nothing.
    ASSERT_NE(modelData, std::string::npos);
    // Inside the model's data, its header, the first entry's data, the first
    // header after its magic, and the end blocks.
    for (std::size_t cut : {modelData + 3, modelData - 300, std::size_t{700}, std::size_t{300}, modelData + 512}) {
        SCOPED_TRACE(cut);
        WriteFile(archive, whole.substr(0, cut));
        const Contents contents = Read(archive);
        EXPECT_TRUE(contents.isArchive);
        EXPECT_TRUE(contents.damage.starts_with("the package is cut short")) << contents.damage;
        // Holds even for the last cut, which keeps the model's data and its padding whole and
        // loses only what follows. The reader must therefore not hand over a model before it has
        // seen the archive end properly.
        EXPECT_EQ(contents.modelInfo, std::nullopt);
    }
}

// Cut inside a first entry's long name, before the entry it names.
TEST(PackageReader, CutInsideALongNameIsDamaged)
{
    TempFolder folder;
    const std::string archive = folder / "package.tar";
    for (const char *format : {"--format=gnu", "--format=pax"}) {
        SCOPED_TRACE(format);
        // 124 characters, so the archive opens with a header for the long name in bytes 0 to 511,
        // the block with the name in 512 to 1023, and the header of the real entry in 1024 to
        // 1535. The cuts at 700 and 1100 fall into the second and the third.
        const std::string longName = std::string(120, 'n') + ".bin";
        ASSERT_EQ(RunTar(folder.path() / "src", {{longName, "data"}, {"ModelInfo.txt", "KX740\n"}},
                         {format, "-cf", "{out}", "-C", "{src}", longName, "ModelInfo.txt"}, archive),
                  0);
        // The uncut archive has to read well first; otherwise the damage below could have another
        // cause than the cut.
        ASSERT_EQ(Read(archive).modelInfo, "KX740\n");
        const std::string whole = ReadFile(archive);
        // Inside the long name's data, and inside the header it stands for.
        for (std::size_t cut : {std::size_t{700}, std::size_t{1100}}) {
            SCOPED_TRACE(cut);
            WriteFile(archive, whole.substr(0, cut));
            const Contents contents = Read(archive);
            EXPECT_TRUE(contents.isArchive);
            EXPECT_TRUE(contents.damage.starts_with("the package is cut short")) << contents.damage;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archivers, PackageArchivers,
                         ::testing::Values(Archiver::TarUstar, Archiver::TarGnu, Archiver::TarPax,
                                           Archiver::PythonDefault, Archiver::PythonGnu, Archiver::PythonUstar),
                         [](const ::testing::TestParamInfo<Archiver> &param) {
                             // gtest builds the test names from this text and accepts only
                             // letters, digits and underscores, with no name used twice. A new
                             // Archiver needs a name that keeps to this.
                             return testsupport::ArchiverName(param.param);
                         });

TEST(PackageReader, DamagedPackagesHandOverNothing)
{
    TempFolder folder;
    // damage in each item is the beginning of the message that the reader must give, not the whole
    // of it.
    for (const auto &damaged : testsupport::MakeDamagedPackages(folder.path() / "damaged")) {
        SCOPED_TRACE(damaged.name);
        const Contents contents = Read(damaged.path);
        EXPECT_TRUE(contents.isArchive);
        EXPECT_TRUE(contents.damage.starts_with(damaged.damage)) << contents.damage;
        EXPECT_EQ(contents.modelInfo, std::nullopt);
        EXPECT_EQ(contents.version, std::nullopt);
    }
    // The counter-check: a reader that called everything damaged would pass the loop and fail
    // here. It has to come after MakeDamagedPackages, since nothing else in this test writes to
    // that folder.
    EXPECT_EQ(Read(folder / "damaged/base.tar").damage, "");
}

// A compressed package cut short or damaged where libarchive meets it while
// skipping an entry, not before the first header.
TEST(PackageReader, CompressedPackageCutShortInsideAnEntry)
{
    TempFolder folder;
    std::string noise(1 << 20, '\0');
    // A fixed start gives the same bytes on each run. The arithmetic wraps at 2^32, which is
    // defined for unsigned types. The first step gives 3554416254, whose top byte is 211.
    std::uint32_t state = 12345;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after a short cycle.
        // Repeating bytes would compress to little, and half of the compressed file might then no
        // longer end deep inside fw.bin.
        c = static_cast<char>(state >> 24);
    }
    for (const char *compressor : {"-z", "-J", "--zstd", "-j"}) {
        SCOPED_TRACE(compressor);
        const std::string archive = folder / "package.tar.x";
        ASSERT_EQ(RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX740\n"}, {"fw.bin", noise}},
                         {compressor, "-cf", "{out}", "-C", "{src}", "ModelInfo.txt", "fw.bin"}, archive),
                  0);
        // Also shows that tar could run the compressor and that the reader can unpack its output,
        // so what follows is due to the cut.
        ASSERT_EQ(Read(archive).damage, "");
        const std::string whole = ReadFile(archive);
        // ModelInfo.txt is packed first and is tiny, so the cut falls in the megabyte of noise
        // behind it. By then the reader has passed the model, yet it must hand over nothing.
        WriteFile(archive, whole.substr(0, whole.size() / 2));
        const Contents contents = Read(archive);
        EXPECT_TRUE(contents.isArchive);
        // Any message will do here, unlike in the tests on uncompressed archives, which check how
        // it begins.
        EXPECT_FALSE(contents.damage.empty());
        EXPECT_EQ(contents.modelInfo, std::nullopt);
    }
}

TEST(PackageReader, ModelInfoThatIsAHardLinkIsDamage)
{
    TempFolder folder;
    WriteFile(folder / "src/fw.bin", "KX740\n");
    std::filesystem::create_hard_link(folder / "src/fw.bin", folder / "src/ModelInfo.txt");
    const std::string archive = folder / "linked.tar";
    // The order of the names matters: tar stores the first name of a file with its data and a
    // later name as a link to it, without data. With ModelInfo.txt first, fw.bin would become the
    // link and the model would be an ordinary file.
    ASSERT_EQ(RunProgram({"tar", "-cf", archive, "-C", folder / "src", "fw.bin", "ModelInfo.txt"}), 0);
    EXPECT_EQ(Read(archive).damage, "ModelInfo.txt is not a file (it is a hard link)");
}

TEST(PackageReader, FilesThatAreNoArchives)
{
    TempFolder folder;
    const std::string srec = "S00F000068656C6C6F202020202000003C\nS9030000FC\n";
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The edges of what could pass for a tar: no bytes at all, 511 bytes, which is one short of a
    // block, and zero blocks, which is how a tar ends. Eight zero blocks alone must not count as
    // an empty archive.
    std::vector<Case> cases = {
        {"empty", ""},
        {"srec", srec},
        {"zeros", std::string(4096, '\0')},
        {"zero block then text", std::string(512, '\0') + std::string(1024, 'x')},
        {"text", std::string(4096, 'x')},
        {"short", std::string(511, 'M')},
    };
    // Compressed files that hold no tar, and archives of other formats.
    WriteFile(folder / "boot.srec", srec);
    for (const char *compressor : {"gzip", "xz", "zstd", "bzip2"}) {
        if (!testsupport::HasProgram(compressor)) {
            ADD_FAILURE() << compressor << " is missing (scripts/setup installs it)";
            continue;
        }
        // -k keeps boot.srec for the next compressor; without it the first one would remove its
        // input.
        ASSERT_EQ(RunProgram({compressor, "-kf", folder / "boot.srec"}), 0);
    }
    for (const char *suffix : {".gz", ".xz", ".zst", ".bz2"}) {
        cases.push_back({std::string("boot.srec") + suffix, ReadFile(folder / (std::string("boot.srec") + suffix))});
    }
    WriteFile(folder / "ModelInfo.txt", "KX999\n");
    // With -c, sys.argv[0] is "-c" itself, so the zip's path is argv[1] and the file to pack
    // argv[2]. The last argument of write stores the file under its bare name. zipfile does not
    // compress unless told to, so the model's text stands readable in the zip and must still not
    // be reported.
    ASSERT_EQ(RunProgram({TIDEWELL_TEST_PYTHON, "-c",
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    z.write(sys.argv[2], 'ModelInfo.txt')\n",
                          folder / "package.zip", folder / "ModelInfo.txt"}),
              0);
    cases.push_back({"zip", ReadFile(folder / "package.zip")});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is written under the same name without a suffix, so the verdict can rest only
        // on the bytes.
        WriteFile(folder / "file", c.bytes);
        const Contents contents = Read(folder / "file");
        EXPECT_FALSE(contents.isArchive);
        // Not being an archive is a result of its own and leaves damage empty, while a damaged
        // package still has isArchive set.
        EXPECT_EQ(contents.damage, "");
        EXPECT_EQ(contents.modelInfo, std::nullopt);
        EXPECT_TRUE(contents.folderModelInfos.empty());
    }
}

// Entries are kept small whatever the archive says.
TEST(PackageReader, SmallEntriesAtTheirBounds)
{
    TempFolder folder;
    const std::string archive = folder / "package.tar";
    const auto pack = [&](const std::vector<ArchiveMember> &members) {
        EXPECT_EQ(RunTar(folder.path() / "src", members, WholeFolder({}), archive), 0);
        return Read(archive);
    };
    // Exactly at the limit. The messages and the substr below spell out 4096 and 4097, so a change
    // of kMaxModelInfoBytes has to be carried over to them.
    const std::string model(package::kMaxModelInfoBytes, 'K');
    EXPECT_EQ(pack({{"ModelInfo.txt", model}}).modelInfo, model);
    EXPECT_EQ(pack({{"ModelInfo.txt", model + "K"}}).damage, "ModelInfo.txt is too large (4097 bytes; at most 4096)");

    // A large Version.txt is no version; a large folder ModelInfo.txt gives
    // its beginning, where the model is.
    Contents contents =
        pack({{"Version.txt", "1.0\n" + std::string(5000, ' ')}, {"pkg/ModelInfo.txt", "KX999" + model}});
    // Unlike the top-level ModelInfo.txt, these two may be too large without making the package
    // damaged.
    EXPECT_EQ(contents.damage, "");
    // The 5004 bytes begin with a good first line, "1.0", but the entry's size alone rules it out.
    EXPECT_EQ(contents.version, std::nullopt);
    // The entry has 5 + 4096 = 4101 bytes, so the last five are dropped: "KX999" and 4091 times
    // 'K' remain.
    EXPECT_EQ(contents.folderModelInfos, std::vector<std::string>{("KX999" + model).substr(0, 4096)});

    // The first top-level ModelInfo.txt counts.
    ASSERT_EQ(RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX740\n"}, {"other/ModelInfo.txt", "KX999\n"}},
                     {"-cf", "{out}", "-C", "{src}", "ModelInfo.txt", "--transform=s,^other/,,", "other/ModelInfo.txt"},
                     archive),
              0);
    // The transform strips "other/", so the archive holds two entries named ModelInfo.txt, with
    // KX740 before KX999. One folder could not hold both files, hence the detour. A reader that
    // let later entries overwrite earlier ones would return KX999.
    EXPECT_EQ(Read(archive).modelInfo, "KX740\n");
}

TEST(PackageReader, FolderModelInfosAreCountedByText)
{
    TempFolder folder;
    const std::string archive = folder / "package.tar";
    // folders(2, false) gives f0/ModelInfo.txt with "KX0" and f1/ModelInfo.txt with "KX1"; with
    // sameText all of them hold "KX740\n".
    const auto folders = [](std::size_t count, bool sameText) {
        std::vector<ArchiveMember> members;
        for (std::size_t i = 0; i < count; ++i) {
            members.push_back(
                {"f" + std::to_string(i) + "/ModelInfo.txt", sameText ? "KX740\n" : "KX" + std::to_string(i)});
        }
        return members;
    };
    // 100 files are more than the limit of 64, but they share one text, so they count as one.
    ASSERT_EQ(RunTar(folder.path() / "src", folders(100, true), WholeFolder({}), archive), 0);
    EXPECT_EQ(Read(archive).folderModelInfos, std::vector<std::string>{"KX740\n"});
    // Exactly at the limit. Folders f64 to f99 from the call before must be gone by now, as their
    // text would be a 65th.
    ASSERT_EQ(RunTar(folder.path() / "src", folders(package::kMaxFolderModelInfos, false), WholeFolder({}), archive),
              0);
    EXPECT_EQ(Read(archive).folderModelInfos.size(), package::kMaxFolderModelInfos);
    ASSERT_EQ(
        RunTar(folder.path() / "src", folders(package::kMaxFolderModelInfos + 1, false), WholeFolder({}), archive), 0);
    const Contents contents = Read(archive);
    EXPECT_EQ(contents.damage, "the package holds more than 64 different ModelInfo.txt files in folders");
    // One text too many empties the whole list; the 64 that fitted are not handed over either.
    EXPECT_TRUE(contents.folderModelInfos.empty());
}

// pread only: the descriptor's offset stays where its owner put it, and
// threads may read one descriptor at once.
TEST(PackageReader, OneDescriptorReadByManyThreads)
{
    TempFolder folder;
    const std::string archive = folder / "package.tar.gz";
    ASSERT_EQ(RunTar(folder.path() / "src", {{"ModelInfo.txt", "KX740\n"}, {"fw.bin", kFirmware}}, WholeFolder({"-z"}),
                     archive),
              0);
    const OpenFile file(archive);
    // Any offset but 0 would do: a reader that started from the descriptor's own position would
    // miss the start of the gzip data.
    ASSERT_EQ(::lseek(file.fd(), 123, SEEK_SET), 123);
    // One slot for each thread, made before the threads start. The vector does not grow
    // afterwards, so the references stay valid, and no two threads write the same element, so no
    // lock is needed.
    std::vector<Contents> results(4);
    {
        // The jthreads join when this vector is destroyed at the end of the inner block. Without
        // that block the checks below would read results while the threads still wrote them.
        std::vector<std::jthread> readers;
        for (Contents &result : results) {
            readers.emplace_back([&file, &result] {
                for (int i = 0; i < 20; ++i) {
                    result = package::ReadPackage(file.fd());
                    // Stops at the first wrong result, which then stays in the slot for the checks
                    // below instead of being overwritten by a later good one.
                    if (result.modelInfo != "KX740\n") {
                        return;
                    }
                }
            });
        }
    }
    for (const Contents &result : results) {
        EXPECT_EQ(result.damage, "");
        EXPECT_EQ(result.modelInfo, "KX740\n");
    }
    // Moving by 0 from the current position only reports the offset.
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 123);
}

}  // namespace
