// Choosing the settings file, the default file, writing back, and the file
// choice helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "settings/settings.h"
#include "tests/support/special_paths.h"
#include "tests/support/temp_folder.h"

namespace {

using settings::LoadResult;
using settings::Settings;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

const char kDefaultFile[] = "[Version]\n"
                            "Maker=KESTRALE\n"
                            "Product=Quillon\n"
                            "Version=200\n"
                            "[Title]\n"
                            "Label=Firmware Update tool\n"
                            "Model=KX740\n"
                            "[TargetNum]\n"
                            "Num=2\n"
                            "[mode]\n"
                            "Type=1\n"
                            "[EndLabel]\n"
                            "Success=Update has completed successfully.\n"
                            "Error=Update has failed.\n"
                            "[DownLoadMode]\n"
                            "QueryMode=0\n"
                            "ResetMode=0\n"
                            "[FirmwareFlashWrite]\n"
                            "address=0x000C0000\n"
                            "writesize=65536\n"
                            "[SourceName]\n"
                            "FileName1=bootKx740.bin\n"
                            "FileName2=kx740.firm\n"
                            "[ExtName]\n"
                            "ext1=bin\n"
                            "ext2=firm\n"
                            "[CheckData]\n"
                            "check1=0\n"
                            "check2=1\n"
                            "[CheckLabelName]\n"
                            "LabelName1=boot file name\n"
                            "LabelName2=firm file name\n";

class SettingsFile : public ::testing::Test {
protected:
    TempFolder folder;
    std::string program = folder / "bin/Tidewell";
    Settings s;
};

TEST_F(SettingsFile, WithoutArgumentWritesTheDefaultFileBesideTheProgram)
{
    std::filesystem::create_directories(folder / "bin");
    ASSERT_EQ(s.Load(std::nullopt, program), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, folder / "bin/Tidewell.ini");
    EXPECT_EQ(ReadFile(folder / "bin/Tidewell.ini"), kDefaultFile);
    EXPECT_EQ(s.m_nSelectMask, 2);
}

TEST_F(SettingsFile, DefaultFileReadsBackToTheDefaults)
{
    // Defaults from a file without keys against those read from the written file.
    std::filesystem::create_directories(folder / "bin");
    WriteFile(folder / "bin/empty.ini", "");
    Settings fromDefaults;
    ASSERT_EQ(fromDefaults.Load("empty.ini", program), LoadResult::Loaded);
    ASSERT_EQ(s.Load(std::nullopt, program), LoadResult::Loaded);
    ASSERT_EQ(ReadFile(s.m_strSettingsPath), kDefaultFile);

    EXPECT_EQ(s.m_pszMaker, fromDefaults.m_pszMaker);
    EXPECT_EQ(s.m_pszProduct, fromDefaults.m_pszProduct);
    EXPECT_EQ(s.m_pszVersion, fromDefaults.m_pszVersion);
    EXPECT_EQ(s.m_pszLabel, fromDefaults.m_pszLabel);
    EXPECT_EQ(s.m_pszModel, fromDefaults.m_pszModel);
    EXPECT_EQ(s.m_pszTargetNum, fromDefaults.m_pszTargetNum);
    EXPECT_EQ(s.m_pszType, fromDefaults.m_pszType);
    EXPECT_EQ(s.m_pszAddress, fromDefaults.m_pszAddress);
    EXPECT_EQ(s.m_pszWriteSize, fromDefaults.m_pszWriteSize);
    EXPECT_EQ(s.m_ppszFileName, fromDefaults.m_ppszFileName);
    EXPECT_EQ(s.m_pnFileNameSize, fromDefaults.m_pnFileNameSize);
    EXPECT_EQ(s.m_ppszExt, fromDefaults.m_ppszExt);
    EXPECT_EQ(s.m_ppszCheck, fromDefaults.m_ppszCheck);
    EXPECT_EQ(s.m_ppszLabelName, fromDefaults.m_ppszLabelName);
    EXPECT_EQ(s.m_strSuccessText, fromDefaults.m_strSuccessText);
    EXPECT_EQ(s.m_strErrorText, fromDefaults.m_strErrorText);
    EXPECT_EQ(s.m_nVersion, fromDefaults.m_nVersion);
    EXPECT_EQ(s.m_nTargetNum, fromDefaults.m_nTargetNum);
    EXPECT_EQ(s.m_nQueryMode, fromDefaults.m_nQueryMode);
    EXPECT_EQ(s.m_nResetMode, fromDefaults.m_nResetMode);
    EXPECT_EQ(s.m_nFlashAddress, fromDefaults.m_nFlashAddress);
    EXPECT_EQ(s.m_nWriteSize, fromDefaults.m_nWriteSize);
    EXPECT_EQ(s.m_nSelectMask, fromDefaults.m_nSelectMask);
    EXPECT_EQ(s.m_bInteractive, fromDefaults.m_bInteractive);
}

TEST_F(SettingsFile, WithoutArgumentAnExistingFileIsKept)
{
    const std::string content = "[Title]\nModel=QX9\n";
    WriteFile(folder / "bin/Tidewell.ini", content);
    ASSERT_EQ(s.Load(std::nullopt, program), LoadResult::Loaded);
    EXPECT_EQ(s.m_pszModel, "QX9");
    EXPECT_EQ(ReadFile(folder / "bin/Tidewell.ini"), content);
}

TEST_F(SettingsFile, WithoutArgumentAFailedDefaultWriteRunsOnDefaults)
{
    // The program's folder does not exist, so the default file cannot be
    // written; the folder is taken as writable, so the write is tried there
    // (and not in a user's copy).
    ASSERT_EQ(s.Load(
                  std::nullopt, program, +[](const std::string &) { return true; }),
              LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, folder / "bin/Tidewell.ini");
    EXPECT_FALSE(std::filesystem::exists(folder / "bin"));
    EXPECT_EQ(s.m_pszModel, "KX740");
    EXPECT_EQ(s.m_nSelectMask, 2);
}

TEST_F(SettingsFile, ProgramExtensionIsReplaced)
{
    struct Case {
        const char *program;
        const char *ini;
    } const cases[] = {
        {"/opt/tw/Tidewell", "/opt/tw/Tidewell.ini"},     {"/opt/tw/Tidewell.bin", "/opt/tw/Tidewell.ini"},
        {"/opt/tw.d/Tidewell", "/opt/tw.d/Tidewell.ini"},  // a dot in a folder is no extension
        {"/opt/tw/.tidewell", "/opt/tw/.tidewell.ini"},   {"/opt/tw/a.b.c", "/opt/tw/a.b.ini"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(settings::ProgramIniPath(c.program), c.ini);
    }
}

TEST_F(SettingsFile, ArgumentRules)
{
    WriteFile(folder / "bin/sub/my.ini", "[Title]\nModel=SUB\n");
    WriteFile(folder / "elsewhere/abs.ini", "[Title]\nModel=ABS\n");
    WriteFile(folder / "bin/caps.INI", "");
    WriteFile(folder / "bin/back\\slash.ini", "[Title]\nModel=BS\n");
    std::filesystem::create_directories(folder / "bin/dir.ini");
    struct Case {
        std::string argument;
        LoadResult result;
        std::string path;
        const char *model;
    } const cases[] = {
        {"sub/my.ini", LoadResult::Loaded, folder / "bin/sub/my.ini", "SUB"},
        {folder / "elsewhere/abs.ini", LoadResult::Loaded, folder / "elsewhere/abs.ini", "ABS"},
        // A backslash is an ordinary character of a file name here.
        {"back\\slash.ini", LoadResult::Loaded, folder / "bin/back\\slash.ini", "BS"},
        {"caps.INI", LoadResult::NoSettingsFile, "", ""},
        {"sub/missing.ini", LoadResult::NoSettingsFile, "", ""},
        {"sub/my", LoadResult::NoSettingsFile, "", ""},
        {"dir.ini", LoadResult::NoSettingsFile, "", ""},
        {"", LoadResult::NoSettingsFile, "", ""},
    };
    // Relative arguments do not depend on the current folder.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder / "elsewhere");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        Settings fresh;
        EXPECT_EQ(fresh.Load(c.argument, program), c.result);
        EXPECT_EQ(fresh.m_strSettingsPath, c.path);
        EXPECT_EQ(fresh.m_pszModel, c.model);
        if (c.result != LoadResult::Loaded) {
            EXPECT_TRUE(fresh.m_ppszFileName.empty());
        }
    }
    std::filesystem::current_path(before);
    // An argument never causes a default file to be written.
    EXPECT_FALSE(std::filesystem::exists(folder / "bin/Tidewell.ini"));
    EXPECT_FALSE(std::filesystem::exists(folder / "bin/sub/missing.ini"));
}

// A settings file that is there but cannot be read is refused with its name
// and the reason: a FIFO would hold the first read for ever, and a file read
// as if missing would run on defaults and be overwritten on write-back.
TEST_F(SettingsFile, FileThatCannotBeReadIsRefusedWithItsReason)
{
    using testsupport::PathKind;
    for (const PathKind kind :
         {PathKind::FifoWithoutWriter, PathKind::DevNull, PathKind::Socket, PathKind::Folder, PathKind::Unreadable}) {
        SCOPED_TRACE(testsupport::KindName(kind));
        if (!testsupport::KindUnavailable(kind).empty()) {
            continue;  // as root every file is readable
        }
        const std::filesystem::path bin = folder.path() / testsupport::KindName(kind);
        // Named as the argument, and as the program's own file without one.
        const testsupport::SpecialPath named(bin, kind, "line.ini");
        const testsupport::SpecialPath own(bin, kind, "Tidewell.ini");
        const std::string ownProgram = (bin / "Tidewell").string();
        const auto ownType = std::filesystem::symlink_status(own.path()).type();
        for (const auto &[argument, path] : {std::pair{std::optional<std::string>(named.path()), named.path()},
                                             std::pair{std::optional<std::string>(), own.path()}}) {
            Settings fresh;
            EXPECT_EQ(fresh.Load(
                          argument, ownProgram, +[](const std::string &) { return true; }),
                      LoadResult::NoSettingsFile);
            EXPECT_EQ(fresh.SettingsRefusal(), path + ": " + testsupport::RefusalReason(kind));
            EXPECT_EQ(fresh.m_strSettingsPath, "");
            EXPECT_TRUE(fresh.m_ppszFileName.empty());
        }
        // No default file was written in its place.
        EXPECT_EQ(std::filesystem::symlink_status(own.path()).type(), ownType);
    }
}

// A file as people keep them: a byte order mark, CRLF line ends, comments,
// sections and keys of others, blanks around "=".
const char kKeptFile[] = "\xEF\xBB\xBF; Settings of the update tool\r\n"
                         "[Version]\r\n"
                         "Maker=KESTRALE\r\n"
                         "Product = Quillon\r\n"
                         "Version=200\r\n"
                         "\r\n"
                         "[Vendor Notes]\r\n"
                         "; not ours\r\n"
                         "owner=lab 3\r\n"
                         "[Title]\r\n"
                         "Label=Updater \xE2\x82\xAC\r\n"
                         "Model=KX740\r\n"
                         "[CheckData]\r\n"
                         "check1=00\r\n"
                         "check2=1\r\n"
                         "  ; an indented comment\r\n"
                         "[SourceName]\r\n"
                         "FileName1=boot.bin\r\n"
                         "FileName2=fw.firm\r\n"
                         "Extra=keep me\r\n";

TEST_F(SettingsFile, SaveChangesOnlyTheWrittenKeys)
{
    const std::string ini = folder / "kept.ini";
    WriteFile(ini, kKeptFile);
    ASSERT_EQ(s.Load(ini, program), LoadResult::Loaded);
    ASSERT_EQ(s.m_nSelectMask, 3);
    s.SetEntrySelected(2, false);
    ASSERT_TRUE(s.StoreChosenPath(1, "/data/new boot.bin"));
    ASSERT_TRUE(s.SaveSettings());

    // Keys that were present change in place; missing ones are appended to
    // their sections, missing sections at the end, in the order written.
    const std::string expected = "\xEF\xBB\xBF; Settings of the update tool\r\n"
                                 "[Version]\r\n"
                                 "Maker=KESTRALE\r\n"
                                 "Product = Quillon\r\n"
                                 "Version=200\r\n"
                                 "\r\n"
                                 "[Vendor Notes]\r\n"
                                 "; not ours\r\n"
                                 "owner=lab 3\r\n"
                                 "[Title]\r\n"
                                 "Label=Updater \xE2\x82\xAC\r\n"
                                 "Model=KX740\r\n"
                                 "[CheckData]\r\n"
                                 "check1=1\r\n"
                                 "check2=0\r\n"
                                 "  ; an indented comment\r\n"
                                 "[SourceName]\r\n"
                                 "FileName1=/data/new boot.bin\r\n"
                                 "FileName2=fw.firm\r\n"
                                 "Extra=keep me\r\n"
                                 "[TargetNum]\r\n"
                                 "Num=2\r\n"
                                 "[mode]\r\n"
                                 "Type=1\r\n"
                                 "[FirmwareFlashWrite]\r\n"
                                 "address=0x000C0000\r\n"
                                 "writesize=65536\r\n"
                                 "[DownLoadMode]\r\n"
                                 "QueryMode=0\r\n"
                                 "ResetMode=0\r\n"
                                 "[EndLabel]\r\n"
                                 "Success=Update has completed successfully.\r\n"
                                 "Error=Update has failed.\r\n"
                                 "[ExtName]\r\n"
                                 "ext1=bin\r\n"
                                 "ext2=firm\r\n"
                                 "[CheckLabelName]\r\n"
                                 "LabelName1=boot file name\r\n"
                                 "LabelName2=firm file name\r\n";
    EXPECT_EQ(ReadFile(ini), expected);

    // Saving again changes nothing, and the file reads back to what was saved.
    ASSERT_TRUE(s.SaveSettings());
    EXPECT_EQ(ReadFile(ini), expected);
    Settings again;
    ASSERT_EQ(again.Load(ini, program), LoadResult::Loaded);
    EXPECT_EQ(again.FileName(1), "/data/new boot.bin");
    EXPECT_EQ(again.m_nSelectMask, 1);
}

TEST_F(SettingsFile, SaveOfASavedDefaultFileIsByteForByteTheSame)
{
    std::filesystem::create_directories(folder / "bin");
    ASSERT_EQ(s.Load(std::nullopt, program), LoadResult::Loaded);
    ASSERT_TRUE(s.SaveSettings());
    EXPECT_EQ(ReadFile(s.m_strSettingsPath), kDefaultFile);
}

TEST_F(SettingsFile, SaveReportsAFailedWriteAndKeepsTheFile)
{
    const std::string ini = folder / "kept.ini";
    WriteFile(ini, kKeptFile);
    ASSERT_EQ(s.Load(ini, program), LoadResult::Loaded);
    // A text with a line break cannot be stored as one value.
    s.m_strSuccessText = "two\nlines";
    ASSERT_TRUE(s.StoreChosenPath(1, "/data/other.bin"));
    // The save is one replacement: with one value refused, nothing is written.
    EXPECT_FALSE(s.SaveSettings());
    EXPECT_EQ(ReadFile(ini), kKeptFile);
    Settings again;
    ASSERT_EQ(again.Load(ini, program), LoadResult::Loaded);
    EXPECT_EQ(again.m_strSuccessText, "Update has completed successfully.");
}

TEST_F(SettingsFile, WideEndTextsAreWrittenBackWhole)
{
    // 100 euro signs are 300 bytes but 100 UTF-16 units: read whole, and
    // written back whole rather than cut to 255 bytes.
    std::string euros;
    for (int i = 0; i < 100; ++i) {
        euros += "\xE2\x82\xAC";
    }
    const std::string ini = folder / "wide.ini";
    WriteFile(ini, "[EndLabel]\nSuccess=" + euros + "\nError=" + euros + "\n");
    ASSERT_EQ(s.Load(ini, program), LoadResult::Loaded);
    ASSERT_EQ(s.m_strSuccessText, euros);
    ASSERT_TRUE(s.SaveSettings());
    Settings again;
    ASSERT_EQ(again.Load(ini, program), LoadResult::Loaded);
    EXPECT_EQ(again.m_strSuccessText, euros);
    EXPECT_EQ(again.m_strErrorText, euros);
}

TEST_F(SettingsFile, NothingIsSavedWithoutLoadedEntries)
{
    const std::string ini = folder / "refused.ini";
    WriteFile(ini, "[Version]\nMaker=other\n");
    ASSERT_EQ(s.Load(ini, program), LoadResult::NotCorrect);
    EXPECT_FALSE(s.SaveSettings());
    EXPECT_EQ(ReadFile(ini), "[Version]\nMaker=other\n");
}

TEST_F(SettingsFile, SaveWritesEndTextsCutTo255Utf16Units)
{
    const std::string ini = folder / "end.ini";
    WriteFile(ini, "");
    ASSERT_EQ(s.Load(ini, program), LoadResult::Loaded);
    // 255 units in 257 bytes stay whole; a text of 300 units keeps 255.
    s.m_strErrorText = std::string(254, 'x') + "\xE2\x82\xAC";
    s.m_strSuccessText = std::string(300, 'y');
    ASSERT_TRUE(s.SaveSettings());
    Settings again;
    ASSERT_EQ(again.Load(ini, program), LoadResult::Loaded);
    EXPECT_EQ(again.m_strErrorText, std::string(254, 'x') + "\xE2\x82\xAC");
    EXPECT_EQ(again.m_strSuccessText, std::string(255, 'y'));
}

TEST_F(SettingsFile, SaveLeavesValuesThatWereCutWhenReadAsTheFileHoldsThem)
{
    // Values longer than their read buffers: the file keeps them byte for
    // byte unless the program changed them; values read whole are written.
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 300; ++i) {
        euros += euro;  // 300 UTF-16 units: more than a wide value holds
    }
    const std::string longLabel(1 << 20, 'L');
    const std::string longName(400, 'n');
    const std::string longQuery = "1" + std::string(300, ' ') + "x";
    const std::string ini = folder / "long.ini";
    const std::string original = std::string(kDefaultFile) + "[More]\nkept=1\n";
    auto withValue = [](std::string text, const std::string &line, const std::string &value) {
        const std::size_t at = text.find(line) + line.size();
        return text.replace(at, text.find('\n', at) - at, value);
    };
    std::string content = withValue(original, "Label=", longLabel);
    content = withValue(content, "LabelName2=", longName);
    content = withValue(content, "FileName1=", longName);
    content = withValue(content, "Success=", euros);
    content = withValue(content, "QueryMode=", longQuery);
    WriteFile(ini, content);
    ASSERT_EQ(s.Load(ini, program), LoadResult::Loaded);
    ASSERT_EQ(s.m_pszLabel.size(), 255u);
    ASSERT_EQ(s.m_nQueryMode, 1);

    // An unchanged save: only whole values are rewritten, and they read as
    // they were, so the file stays as it was.
    ASSERT_TRUE(s.SaveSettings());
    EXPECT_EQ(ReadFile(ini), content);

    // A cut value the program changes is written; the others stay whole.
    ASSERT_TRUE(s.StoreChosenPath(1, "/chosen/boot.bin"));
    s.SetEntrySelected(1, true);
    ASSERT_TRUE(s.SaveSettings());
    std::string expected = withValue(content, "FileName1=", "/chosen/boot.bin");
    expected = withValue(expected, "check1=", "1");
    EXPECT_EQ(ReadFile(ini), expected);
}

TEST(SettingsFileChoice, SelectionFollowsTheCheckBoxes)
{
    Settings s;
    EXPECT_EQ(s.SetEntrySelected(1, true), 1);
    EXPECT_EQ(s.m_nCheck1, 1);
    EXPECT_EQ(s.SetEntrySelected(2, true), 3);
    EXPECT_EQ(s.SetEntrySelected(1, false), 2);
    EXPECT_EQ(s.m_nCheck1, 0);
    EXPECT_EQ(s.m_nCheck2, 1);
    EXPECT_EQ(s.SetEntrySelected(2, false), 0);
    EXPECT_EQ(s.SetEntrySelected(3, true), 0);  // no check box, no bit
}

TEST(SettingsFileChoice, ChosenPathIsStoredWhenItFits)
{
    TempFolder folder;
    Settings s;
    WriteFile(folder / "c.ini", "[CheckData]\ncheck1=0\n[SourceName]\nFileName1=\n");
    ASSERT_EQ(s.Load(folder / "c.ini", folder / "Tidewell"), LoadResult::Loaded);

    // The default was taken for FileName1, yet a full path still fits.
    const std::string fits = "/" + std::string(254, 'p');
    EXPECT_TRUE(s.StoreChosenPath(1, fits));
    EXPECT_EQ(s.FileName(1), fits);
    EXPECT_EQ(s.m_strFileText1, fits);
    EXPECT_EQ(s.m_nSelectMask, 2);  // choosing a file does not select it

    const std::string tooLong = fits + "q";
    EXPECT_FALSE(s.StoreChosenPath(2, tooLong));
    EXPECT_EQ(s.FileName(2), "");
    EXPECT_EQ(s.m_strFileText2, tooLong);  // shown even though not stored

    s.FillFileTexts();
    EXPECT_EQ(s.m_strFileText1, fits);
    EXPECT_EQ(s.m_strFileText2, "");
}

TEST(SettingsFileChoice, FilterNamesTheExtension)
{
    EXPECT_EQ(settings::FileDialogFilter("firm"), "firm Files(*.firm)|*.firm|All Files(*.*)|*.*||");
    EXPECT_EQ(settings::FileDialogFilter("bin"), "bin Files(*.bin)|*.bin|All Files(*.*)|*.*||");
}

TEST(SettingsProgramPath, OwnPathIsThisProgram)
{
    const std::string path = settings::OwnProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).filename(), "settings_file_test");
    EXPECT_EQ(settings::ProgramFolder(path), std::filesystem::path(path).parent_path().string() + "/");
}

}  // namespace
