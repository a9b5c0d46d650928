// The package check against archives made by GNU tar and Python's tarfile,
// files that are no archives, and the fallback model of the program's own
// ini file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/damaged_packages.h"
#include "tests/support/run_program.h"
#include "tests/support/special_paths.h"
#include "tests/support/temp_folder.h"
#include "wizard/package_check.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WriteFile;
using wizard::CheckPackageModel;
using wizard::FindPackageEntry;
using wizard::PackageModels;

// The first three values are packed by the tar program, the last three by Python's tarfile, each
// with one archive format. MakeArchive names the tar values in its switch and sends the others to
// its default branch, so a value added here is packed by Python with DEFAULT_FORMAT until it gets
// a case of its own.
enum class Archiver { TarUstar, TarGnu, TarPax, PythonDefault, PythonGnu, PythonUstar };

const char *Name(Archiver a)
{
    switch (a) {
    case Archiver::TarUstar:
        return "tar-ustar";
    case Archiver::TarGnu:
        return "tar-gnu";
    case Archiver::TarPax:
        return "tar-pax";
    case Archiver::PythonDefault:
        return "python-default";
    case Archiver::PythonGnu:
        return "python-gnu";
    case Archiver::PythonUstar:
        return "python-ustar";
    }
    return "";
}

struct Member {
    std::string name;
    std::string content;
};

// Writes the members below src/ and packs them, in this order, into out.
void MakeArchive(Archiver archiver, const TempFolder &folder, const std::vector<Member> &members,
                 const std::string &out)
{
    const std::string src = folder / "src";
    std::filesystem::remove_all(src);
    std::vector<std::string> names;
    for (const Member &m : members) {
        WriteFile(src + "/" + m.name, m.content);
        names.push_back(m.name);
    }
    std::vector<std::string> command;
    switch (archiver) {
    case Archiver::TarUstar:
    case Archiver::TarGnu:
    case Archiver::TarPax: {
        const char *format = archiver == Archiver::TarUstar ? "ustar" : archiver == Archiver::TarGnu ? "gnu" : "pax";
        // -C applies to the names that follow it, so they are looked up below src yet stored as
        // given: ModelInfo.txt stays a top-level entry, and pkg/ModelInfo.txt gets no entry for
        // the folder itself.
        command = {"tar", std::string("--format=") + format, "--no-recursion", "-cf", out, "-C", src};
        break;
    }
    default: {
        const char *format = archiver == Archiver::PythonGnu     ? "GNU_FORMAT"
                             : archiver == Archiver::PythonUstar ? "USTAR_FORMAT"
                                                                 : "DEFAULT_FORMAT";
        // With -c, Python sets sys.argv[0] to "-c", so the archive is argv[1], the source folder
        // argv[2] and the members start at argv[3]. The arcname stores the member's relative name;
        // without it the entry would carry the path of the temporary folder.
        const std::string script = std::string("import os, sys, tarfile\n"
                                               "out, src = sys.argv[1], sys.argv[2]\n"
                                               "with tarfile.open(out, 'w', format=tarfile.") +
                                   format +
                                   ") as t:\n"
                                   "    for name in sys.argv[3:]:\n"
                                   "        t.add(os.path.join(src, name), arcname=name, recursive=False)\n";
        command = {TIDEWELL_TEST_PYTHON, "-c", script, out, src};
        break;
    }
    }
    command.insert(command.end(), names.begin(), names.end());
    // A failed ASSERT leaves just this helper, not the test that called it; the test is marked as
    // failed and goes on with whatever lies at out.
    ASSERT_EQ(RunProgram(command), 0) << Name(archiver);
}

// The model that FindPackageEntry gives for the file, as CheckPackageModel
// would take it; nullopt when the entry is not found.
std::optional<std::string> EntryText(const std::string &path)
{
    const std::string bytes = ReadFile(path);
    // The spans point into bytes, so bytes has to stay alive until the text is copied out in the
    // return statement.
    const std::span<const unsigned char> contents(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    std::span<const unsigned char> data;
    if (FindPackageEntry(contents, data) != 0) {
        return std::nullopt;
    }
    // The entry must be a view into the file's own bytes, which also bounds it: a size field that
    // reaches past the end of the file must not be handed on.
    EXPECT_GE(data.data(), contents.data());
    EXPECT_LE(data.data() + data.size(), contents.data() + contents.size());
    return std::string(reinterpret_cast<const char *>(data.data()), data.size());
}

// The model entry as the integrity walk hands it over; nullopt when the file
// is no sound package or has no entry.
std::optional<std::string> SoundEntryText(const std::string &path)
{
    const std::string bytes = ReadFile(path);
    const std::span<const unsigned char> contents(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // Unlike EntryText, this expects a sound package: a file that is no package or reports damage
    // fails the test here, before the model is looked at. A nullopt then stands for a sound
    // archive without a top-level model entry.
    const wizard::PackageInspection inspection = wizard::InspectPackage(contents);
    EXPECT_TRUE(inspection.isPackage);
    EXPECT_EQ(inspection.damage, "");
    if (!inspection.modelInfo) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(inspection.modelInfo->data()), inspection.modelInfo->size());
}

class PackageArchives : public ::testing::TestWithParam<Archiver> {
protected:
    TempFolder folder;
    std::string archive = folder / "package.tar";
};

TEST_P(PackageArchives, TopLevelModelInfoIsFoundInAnyCase)
{
    for (const char *name : {"ModelInfo.txt", "MODELINFO.TXT", "modelinfo.txt", "mODELiNFO.tXT"}) {
        SCOPED_TRACE(name);
        MakeArchive(GetParam(), folder, {{name, "KX740\n"}, {"fw.bin", std::string(1000, 'f')}}, archive);
        EXPECT_EQ(EntryText(archive), "KX740\n");
        EXPECT_EQ(SoundEntryText(archive), "KX740\n");
    }
}

// 70001 bytes fill 136 blocks of 512 and 369 bytes of another, so 143 bytes of padding precede the
// next header. The one-byte file takes a whole block as well, and the empty file takes none: its
// header is followed at once by the next.
TEST_P(PackageArchives, ModelInfoAfterLargeEntriesIsFound)
{
    // Sizes that are no multiple of 512, so the padding must be skipped.
    MakeArchive(GetParam(), folder,
                {{"big.bin", std::string(70001, 'b')},
                 {"small.txt", "x"},
                 {"empty.txt", ""},
                 {"ModelInfo.txt", "KX740-rev2\n"}},
                archive);
    EXPECT_EQ(EntryText(archive), "KX740-rev2\n");
    EXPECT_EQ(SoundEntryText(archive), "KX740-rev2\n");
}

TEST_P(PackageArchives, ModelInfoAfterAnEntryWithALongNameIsFound)
{
    if (GetParam() == Archiver::TarUstar || GetParam() == Archiver::PythonUstar) {
        GTEST_SKIP() << "ustar has no room for a long name without a folder";
    }
    // The name has 124 characters and the name field of a tar header holds 100, so these formats
    // put it into an extra entry of their own ahead of the file. The walk has to step over that
    // entry and still reach ModelInfo.txt.
    MakeArchive(GetParam(), folder, {{std::string(120, 'n') + ".bin", "data"}, {"ModelInfo.txt", "KX740\n"}}, archive);
    EXPECT_EQ(EntryText(archive), "KX740\n");
    EXPECT_EQ(SoundEntryText(archive), "KX740\n");
}

TEST_P(PackageArchives, ModelInfoInAFolderIsNotFound)
{
    MakeArchive(GetParam(), folder, {{"pkg/ModelInfo.txt", "KX740\n"}}, archive);
    EXPECT_EQ(EntryText(archive), std::nullopt);
    EXPECT_EQ(SoundEntryText(archive), std::nullopt);

    // Deep enough that the name field alone holds "ModelInfo.txt" in formats
    // that split long paths.
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/ModelInfo.txt";
    // The path has 60 + 1 + 60 + 1 + 13 = 135 characters, too many for the 100 of the name field.
    // In the ustar form the folders go to the prefix field, so the entry must be judged by both
    // fields together.
    MakeArchive(GetParam(), folder, {{deep, "KX740\n"}}, archive);
    EXPECT_EQ(EntryText(archive), std::nullopt);
    EXPECT_EQ(SoundEntryText(archive), std::nullopt);
}

TEST_P(PackageArchives, TruncatedArchiveIsNotFound)
{
    MakeArchive(GetParam(), folder, {{"fw.bin", std::string(3000, 'f')}, {"ModelInfo.txt", "KX740\n"}}, archive);
    const std::string whole = ReadFile(archive);
    ASSERT_EQ(EntryText(archive), "KX740\n");
    // Cut inside the model's data, inside its header, and inside the first entry.
    const std::size_t modelData = whole.find("KX740\n");
    ASSERT_NE(modelData, std::string::npos);
    // The model's header takes the 512 bytes before its data, so modelData - 300 ends the file 212
    // bytes into that header. modelData + 3 leaves "KX7" of a six-byte entry, which must count as
    // not found rather than as a shorter model. The cut at 100 ends inside the first header, and 0
    // leaves an empty file.
    for (std::size_t cut : {modelData + 3, modelData - 300, std::size_t{700}, std::size_t{100}, std::size_t{0}}) {
        SCOPED_TRACE(cut);
        WriteFile(archive, whole.substr(0, cut));
        EXPECT_EQ(EntryText(archive), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Archivers, PackageArchives,
                         ::testing::Values(Archiver::TarUstar, Archiver::TarGnu, Archiver::TarPax,
                                           Archiver::PythonDefault, Archiver::PythonGnu, Archiver::PythonUstar),
                         [](const ::testing::TestParamInfo<Archiver> &param) {
                             std::string name = Name(param.param);
                             // GoogleTest takes letters, digits and underscores in a parameter's
                             // name, so tar-ustar becomes tar_ustar.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(PackageEntry, SizeFieldWithEightOrNineIsNoArchive)
{
    TempFolder folder;
    const std::string archive = folder / "package.tar";
    MakeArchive(Archiver::TarUstar, folder, {{"ModelInfo.txt", "KX740\n"}}, archive);
    const std::string whole = ReadFile(archive);
    // The size field is the 12 bytes at offset 124 of the header, in octal digits: six bytes of
    // model give eleven digits and a NUL. The length is passed to std::string because the literal
    // would otherwise end at the NUL. The check also pins the layout that the patches below rely
    // on.
    ASSERT_EQ(whole.substr(124, 12), std::string("00000000006\0", 12));
    for (char digit : {'8', '9'}) {
        std::string patched = whole;
        patched[125] = digit;
        WriteFile(archive, patched);
        EXPECT_EQ(EntryText(archive), std::nullopt) << digit;
    }
    // Spaces anywhere in the field are skipped, and the field may end in a space.
    std::string spaced = whole;
    // The checksum in the header is left as tar wrote it, though the field's characters now add up
    // to 470 instead of 534. The entry is still expected, so FindPackageEntry does not depend on
    // that sum.
    spaced.replace(124, 12, " 0 0 0 0 6  ");
    WriteFile(archive, spaced);
    EXPECT_EQ(EntryText(archive), "KX740\n");
}

TEST(PackageEntry, FilesThatAreNoArchivesAreNotFound)
{
    TempFolder folder;
    const std::string path = folder / "file";
    for (const std::string &content : {std::string(), std::string("S00F000068656C6C6F202020202000003C\nS9030000FC\n"),
                                       std::string(4096, '\0'), std::string(4096, 'x'), std::string(511, 'M')}) {
        WriteFile(path, content);
        EXPECT_EQ(EntryText(path), std::nullopt) << content.size();
    }
}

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
        // The stale value shows that a failed parse empties the result instead of leaving the
        // caller with an earlier model.
        std::string out = "stale";
        EXPECT_EQ(wizard::ParseInstrumentModel(c.line, out), c.result) << c.line;
        EXPECT_EQ(out, c.model) << c.line;
    }
}

class PackageCheck : public ::testing::Test {
protected:
    // Tests read the outcome from models, which one test shares between its calls, so the fields
    // asserted after a call are what that call left there.
    int Check(const std::string &path, const char *modelLine)
    {
        return CheckPackageModel(path.c_str(), modelLine, program, models);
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
    // The fallback names a different model, so a check that wrongly took it would show up as
    // "Other" in models.package. In the cases, KX740-rev2 stops at the hyphen, while KX7400 is
    // compared whole and does not pass for KX740.
    WriteFile(programIni, "[Title]\nModel=Other\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        MakeArchive(Archiver::TarGnu, folder, {{"ModelInfo.txt", c.content}}, archive);
        EXPECT_EQ(Check(archive, c.modelLine), c.result);
        EXPECT_EQ(models.package, c.package);
    }
}

TEST_F(PackageCheck, PackageModelIsAtMost259Bytes)
{
    const std::string longModel(300, 'A');
    MakeArchive(Archiver::TarGnu, folder, {{"ModelInfo.txt", longModel}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_EQ(models.package, std::string(259, 'A'));
}

TEST_F(PackageCheck, FilesWithoutAModelTakeTheProgramsIniModel)
{
    const std::string srec = folder / "boot.srec";
    WriteFile(srec, "S00F000068656C6C6F202020202000003C\nS9030000FC\n");
    const std::string inFolder = folder / "in-folder.tar";
    // Its model lies in a folder, so KX999 must not turn up in the results, and the archive falls
    // back like a file that is no package.
    MakeArchive(Archiver::TarUstar, folder, {{"pkg/ModelInfo.txt", "KX999\n"}}, inFolder);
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
    for (const std::string &path :
         {srec, inFolder, folder / "missing.bin", folder.path().string(), std::string("/dev/null"), fifo.path()}) {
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
    MakeArchive(Archiver::TarGnu, folder, {{"ModelInfo.txt", "KX740\n"}}, archive);
    // Both models are left empty although the archive holds a readable one: without an instrument
    // model, the package model is not reported.
    EXPECT_EQ(Check(archive, ""), 1);
    EXPECT_EQ(models.instrument, "");
    EXPECT_EQ(models.package, "");
}

PackageModels Models(std::string package, std::string instrument, std::string damage = "", std::string file = "")
{
    PackageModels models;
    models.package = std::move(package);
    models.instrument = std::move(instrument);
    models.damage = std::move(damage);
    models.file = std::move(file);
    return models;
}

TEST(PackageMismatch, TextNamesBothSidesOrTheDamage)
{
    EXPECT_EQ(wizard::PackageMismatchText(Models("KX999", "KX740")),
              "KX999 package file cannot be downloaded to KX740. Select the correct package file.");
    EXPECT_EQ(wizard::PackageMismatchText(Models("", "KX740")),
              " package file cannot be downloaded to KX740. Select the correct package file.");
    // A damage text switches to the other sentence, which names the file and leaves out both
    // models.
    EXPECT_EQ(wizard::PackageMismatchText(Models("", "KX740", "the package is cut short", "/p/fw.tar")),
              "The package file /p/fw.tar is damaged: the package is cut short. Select the correct package file.");
}

// A damaged package fails the check whatever the fallback model says, and
// says what is wrong with it.
TEST_F(PackageCheck, DamagedPackagesAreRefusedWithTheirDamage)
{
    // The fallback fits the instrument, so the failures below can come from the damage alone.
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
    // models still held the damage of the last package, which a sound one must clear.
    EXPECT_EQ(models.damage, "");
}

// Archivers end an archive with two zero blocks and may pad it further; a
// ModelInfo.txt of exactly the largest size is still read.
TEST_F(PackageCheck, SoundPackagesAtTheLimits)
{
    WriteFile(programIni, "[Title]\nModel=Other\n");
    // Six bytes of model line and 4090 spaces make 4096, the largest size read; one more space
    // gives the 4097 that the refusal below reports.
    MakeArchive(Archiver::TarGnu, folder, {{"ModelInfo.txt", "KX740\n" + std::string(4090, ' ')}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 0) << models.damage;
    MakeArchive(Archiver::TarGnu, folder, {{"ModelInfo.txt", "KX740\n" + std::string(4091, ' ')}}, archive);
    EXPECT_EQ(Check(archive, "Model: KX740"), 1);
    EXPECT_TRUE(models.damage.starts_with("ModelInfo.txt is too large (4097 bytes")) << models.damage;
    // Without a model entry a sound archive takes the fallback, as before.
    MakeArchive(Archiver::PythonDefault, folder, {{"fw.bin", "x"}}, archive);
    EXPECT_EQ(Check(archive, "Model: Other"), 0) << models.damage;
}

}  // namespace
