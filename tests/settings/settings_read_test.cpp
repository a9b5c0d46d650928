// Reading the settings file: defaults, empty values, cuts, numbers, the
// selection, the mode, automatic names, the identity test and Num.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "settings/wide_text.h"
#include "tests/support/temp_folder.h"

namespace {

using settings::LoadResult;
using settings::Settings;
using testsupport::TempFolder;
using testsupport::WriteFile;

// A settings file of the tool with the given lines after the identity.
std::string WithIdentity(std::string_view lines)
{
    // The [Version] section is still open where the added text begins, so that text has to start
    // with a section header of its own. A bare key would be read as one more key of [Version].
    return "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n" + std::string(lines);
}

// GoogleTest builds a new fixture for each test, so the folder and the settings object below are
// never carried over from one test to the next.
class SettingsRead : public ::testing::Test {
protected:
    // Replaces the case file and loads it into the shared object s. A second call within one test
    // is therefore a reload of an object already filled, which the test of the number warnings
    // relies on. Tests that loop over cases make their own Settings instead.
    LoadResult LoadContent(std::string_view content)
    {
        WriteFile(ini, content);
        return s.Load(ini, program);
    }

    // Has to stay ahead of the two paths: members are initialised in the order they are declared,
    // and both paths are built from the folder.
    TempFolder folder;
    // Only the path is handed to Load; no test here writes a file at it.
    std::string program = folder / "bin/Tidewell";
    std::string ini = folder / "bin/case.ini";
    Settings s;
};

// The file holds a comment and a section of foreign names, so it is neither missing nor blank, yet
// no key in it is one the tool looks up. Loading still succeeds because the default maker, product
// and version pass the identity test.
TEST_F(SettingsRead, FileWithoutKeysTakesEveryDefault)
{
    ASSERT_EQ(LoadContent("; nothing of ours\n[Other]\nkey=1\n"), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, ini);
    EXPECT_EQ(s.m_pszMaker, "KESTRALE");
    EXPECT_EQ(s.m_pszProduct, "Quillon");
    EXPECT_EQ(s.m_pszVersion, "200");
    EXPECT_EQ(s.m_nVersion, 200);
    EXPECT_EQ(s.m_pszLabel, "Firmware Update tool");
    EXPECT_EQ(s.m_pszModel, "KX740");
    // Several settings are held twice, as the text read and as the number made from it, so both
    // forms are checked.
    EXPECT_EQ(s.m_pszTargetNum, "2");
    EXPECT_EQ(s.m_nTargetNum, 2);
    EXPECT_EQ(s.m_pszType, "1");
    EXPECT_EQ(s.m_bInteractive, 1);
    ASSERT_EQ(s.m_ppszFileName.size(), 2u);
    EXPECT_EQ(s.m_ppszFileName[0], "bootKx740.bin");
    EXPECT_EQ(s.m_ppszFileName[1], "kx740.firm");
    // This is the size of the buffer and not the length of the name, which is 13 for
    // bootKx740.bin.
    EXPECT_EQ(s.m_pnFileNameSize[0], 256);
    EXPECT_EQ(s.m_pnFileNameSize[1], 256);
    EXPECT_EQ(s.m_ppszExt[0], "bin");
    EXPECT_EQ(s.m_ppszExt[1], "firm");
    EXPECT_EQ(s.m_ppszCheck[0], "0");
    EXPECT_EQ(s.m_ppszCheck[1], "1");
    EXPECT_EQ(s.m_ppszLabelName[0], "boot file name");
    EXPECT_EQ(s.m_ppszLabelName[1], "firm file name");
    EXPECT_EQ(s.m_pszAddress, "0x000C0000");
    EXPECT_EQ(s.m_nFlashAddress, 0x000C0000);
    EXPECT_EQ(s.m_pszWriteSize, "65536");
    EXPECT_EQ(s.m_nWriteSize, 65536);
    EXPECT_EQ(s.m_strSuccessText, "Update has completed successfully.");
    EXPECT_EQ(s.m_strErrorText, "Update has failed.");
    EXPECT_EQ(s.m_nQueryMode, 0);
    EXPECT_EQ(s.m_nResetMode, 0);
    EXPECT_EQ(s.m_nConfirmSeconds, 120);
    EXPECT_TRUE(s.NumberWarnings().empty());
    // Entry 2 (the firmware file) alone is selected.
    EXPECT_EQ(s.m_nCheck1, 0);
    EXPECT_EQ(s.m_nCheck2, 1);
    // Bit 0 stands for entry 1 and bit 1 for entry 2, so checks of 0 and 1 give 0 + 2 = 2.
    EXPECT_EQ(s.m_nSelectMask, 2);
}

struct KeyCase {
    const char *section;
    const char *key;
    // Reads the field back from a loaded object as text. Numbers go through std::to_string, so
    // texts and numbers fit the same table, and the default address 0x000C0000 is expected as
    // decimal 786432.
    std::function<std::string(const Settings &)> value;
    std::string expected;
};

// A key that is present with nothing after the equals sign counts as missing. The texts of
// [EndLabel] are the exception and have their own test.
TEST_F(SettingsRead, EmptyValueTakesTheDefault)
{
    // The check1 row tells the default from the empty text: an empty value taken as it stands is
    // not "0" and would select entry 1, giving mask 3. With the default "0" the mask stays 2.
    const KeyCase cases[] = {
        {"Version", "Maker", [](const Settings &v) { return v.m_pszMaker; }, "KESTRALE"},
        {"Version", "Product", [](const Settings &v) { return v.m_pszProduct; }, "Quillon"},
        {"Version", "Version", [](const Settings &v) { return v.m_pszVersion; }, "200"},
        {"Title", "Label", [](const Settings &v) { return v.m_pszLabel; }, "Firmware Update tool"},
        {"Title", "Model", [](const Settings &v) { return v.m_pszModel; }, "KX740"},
        {"TargetNum", "Num", [](const Settings &v) { return std::to_string(v.m_nTargetNum); }, "2"},
        {"mode", "Type", [](const Settings &v) { return std::to_string(v.m_bInteractive); }, "1"},
        {"SourceName", "FileName1", [](const Settings &v) { return v.m_ppszFileName[0]; }, "bootKx740.bin"},
        {"SourceName", "FileName2", [](const Settings &v) { return v.m_ppszFileName[1]; }, "kx740.firm"},
        {"ExtName", "ext1", [](const Settings &v) { return v.m_ppszExt[0]; }, "bin"},
        {"ExtName", "ext2", [](const Settings &v) { return v.m_ppszExt[1]; }, "firm"},
        {"CheckData", "check1", [](const Settings &v) { return std::to_string(v.m_nSelectMask); }, "2"},
        {"CheckData", "check2", [](const Settings &v) { return std::to_string(v.m_nSelectMask); }, "2"},
        {"CheckLabelName", "LabelName1", [](const Settings &v) { return v.m_ppszLabelName[0]; }, "boot file name"},
        {"CheckLabelName", "LabelName2", [](const Settings &v) { return v.m_ppszLabelName[1]; }, "firm file name"},
        {"FirmwareFlashWrite", "address", [](const Settings &v) { return std::to_string(v.m_nFlashAddress); },
         "786432"},
        {"FirmwareFlashWrite", "writesize", [](const Settings &v) { return std::to_string(v.m_nWriteSize); }, "65536"},
        {"DownLoadMode", "QueryMode", [](const Settings &v) { return std::to_string(v.m_nQueryMode); }, "0"},
        {"DownLoadMode", "ResetMode", [](const Settings &v) { return std::to_string(v.m_nResetMode); }, "0"},
        {"DownLoadMode", "ConfirmSeconds", [](const Settings &v) { return std::to_string(v.m_nConfirmSeconds); },
         "120"},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // A new object for each row, so that a value left by the row before cannot make this one
        // pass.
        Settings fresh;
        // The identity lines are left out because some rows test those very keys. Each file holds
        // a single key, and everything else comes from the defaults.
        WriteFile(ini, "[" + std::string(c.section) + "]\n" + c.key + "=\n");
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(c.value(fresh), c.expected);
    }
}

// For these two keys missing and empty differ: a missing key gives the standard sentence, while an
// empty one is kept as an empty text.
TEST_F(SettingsRead, EndTextsStayEmptyWhenPresentAndEmpty)
{
    ASSERT_EQ(LoadContent(WithIdentity("[EndLabel]\nSuccess=\nError=\n")), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSuccessText, "");
    EXPECT_EQ(s.m_strErrorText, "");
}

// The same value is stored under two narrow and two wide keys, so each row shows both limits at
// once. A character that would cross the limit is dropped whole, which is why a result can end
// below 255.
TEST_F(SettingsRead, ValuesAreCutAt255BytesWithoutSplittingACharacter)
{
    // Narrow values keep at most 255 bytes; the end page's texts are wide
    // values and keep at most 255 UTF-16 code units, however many bytes.
    const std::string e_acute = "\xC3\xA9";        // 2 bytes, 1 unit
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes, 1 unit
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, 2 units
    auto repeat = [](const std::string &unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += unit;
        }
        return out;
    };
    // Worked rows: 127 two-byte characters make 254 bytes and one more would make 256. "a" and 84
    // euro signs make 1 + 252 = 253 bytes, and the next would reach 256. "ab" and 63 emoji make 2
    // + 252 = 254 bytes. On the wide side "ab" and 126 emoji make 2 + 252 = 254 units, and a
    // further pair would make 256.
    struct Case {
        std::string value;
        std::string narrow;
        std::string wide;
    } const cases[] = {
        {std::string(255, 'a'), std::string(255, 'a'), std::string(255, 'a')},
        {std::string(300, 'a'), std::string(255, 'a'), std::string(255, 'a')},
        {repeat(e_acute, 200), repeat(e_acute, 127), repeat(e_acute, 200)},  // 254 bytes
        {repeat(euro, 100), repeat(euro, 85), repeat(euro, 100)},            // 255 bytes; all 100 shown
        {"a" + repeat(euro, 100), "a" + repeat(euro, 84), "a" + repeat(euro, 100)},
        {repeat(euro, 300), repeat(euro, 85), repeat(euro, 255)},
        {"ab" + repeat(emoji, 70), "ab" + repeat(emoji, 63), "ab" + repeat(emoji, 70)},
        // A pair of units is never split: 1 + 127 pairs is 255 units.
        {"a" + repeat(emoji, 200), "a" + repeat(emoji, 63), "a" + repeat(emoji, 127)},
        {"ab" + repeat(emoji, 200), "ab" + repeat(emoji, 63), "ab" + repeat(emoji, 126)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.size());
        Settings fresh;
        WriteFile(ini, WithIdentity("[Title]\nLabel=" + c.value + "\n[SourceName]\nFileName1=" + c.value +
                                    "\n[EndLabel]\nSuccess=" + c.value + "\nError=" + c.value + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        // The label and the file name follow the byte limit, the two end texts below the unit
        // limit.
        EXPECT_EQ(fresh.m_pszLabel, c.narrow);
        EXPECT_EQ(fresh.m_ppszFileName[0], c.narrow);
        EXPECT_EQ(fresh.m_strSuccessText, c.wide);
        EXPECT_EQ(fresh.m_strErrorText, c.wide);
    }
}

// Calls the cutting function directly, with limits small enough to count by hand and with bytes
// that are not valid UTF-8.
TEST(WideText, CutCountsUtf16UnitsAndKeepsCharactersWhole)
{
    EXPECT_EQ(settings::CutToUtf16Units("abc", 2), "ab");
    // The limit counts units and not bytes: one euro sign is one unit, so all three of its bytes
    // stay.
    EXPECT_EQ(settings::CutToUtf16Units("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
    // One unit is still free after the "a", but the emoji needs two, so it is left out entirely.
    EXPECT_EQ(settings::CutToUtf16Units("a\xF0\x9F\x98\x80", 2), "a");
    // A byte that begins no character counts as one unit and is kept whole.
    EXPECT_EQ(settings::CutToUtf16Units("\xFF\xFEz", 2), "\xFF\xFE");
    // The first two bytes of a three-byte character, cut off by the end of the text, are kept as
    // they are and nothing is read beyond them.
    EXPECT_EQ(settings::CutToUtf16Units("\xE2\x82", 5), "\xE2\x82");
    EXPECT_EQ(settings::CutToUtf16Units("", 5), "");
}

// A leading 0x means hexadecimal, a leading 0 octal, anything else decimal, with an optional sign
// in front. Reading stops at the first character that is no digit of that base, and no digits at
// all give 0.
TEST_F(SettingsRead, AddressAndWriteSizeFollowThePrefixRules)
{
    // Values outside 32 bits stop at the nearest limit and do not wrap: 0xFFFFFFFF becomes
    // INT32_MAX and not -1, and -0x80000001, one below the lowest value, becomes INT32_MIN.
    struct Case {
        const char *text;
        std::int32_t value;
    } const cases[] = {
        {"0x100000", 1048576},
        {"0X1f", 31},
        {"010", 8},
        {"09", 0},  // octal: 9 is no digit
        {"65536", 65536},
        {"+12", 12},
        {"-12", -12},
        {"-0x10", -16},
        {"42abc", 42},
        {"0x", 0},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"0xFFFFFFFF", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-0x80000001", INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Settings fresh;
        // Both keys get the same text, which shows that address and writesize share one set of
        // rules.
        WriteFile(
            ini, WithIdentity(std::string("[FirmwareFlashWrite]\naddress=") + c.text + "\nwritesize=" + c.text + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_nFlashAddress, c.value);
        EXPECT_EQ(fresh.m_nWriteSize, c.value);
        EXPECT_EQ(fresh.m_pszAddress, c.text);  // the text is kept as read
    }
}

// These three keys have no octal form: "010" is 10 here, while the same text as a flash address is
// 8.
TEST_F(SettingsRead, ModeNumbersFollowTheDecimalRules)
{
    struct Case {
        const char *text;
        std::int32_t value;
    } const cases[] = {
        {"1", 1}, {"010", 10}, {"-5", -5}, {"+7", 7}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Settings fresh;
        WriteFile(ini, WithIdentity(std::string("[DownLoadMode]\nQueryMode=") + c.text + "\nResetMode=" + c.text +
                                    "\n[TargetNum]\nNum=" + c.text + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_nQueryMode, c.value);
        EXPECT_EQ(fresh.m_nResetMode, c.value);
        EXPECT_EQ(fresh.m_nTargetNum, c.value);
        // Neither a negative number nor one cut to the 32-bit limit is reported for these keys,
        // since the whole text is still a number.
        EXPECT_TRUE(fresh.NumberWarnings().empty());
    }
}

// A number that is not wholly one is reported with the value used: Num and
// the flash numbers keep what their leading digits say, the numbers of
// [DownLoadMode] fall back to their defaults, as they do below their range.
TEST_F(SettingsRead, MalformedNumbersAreReportedWithTheValueUsed)
{
    // The rows contrast the keys. "0x10" as Num stops at the x and keeps the 0 read so far, while
    // ConfirmSeconds drops it and takes 120. A negative value is refused for ConfirmSeconds but
    // kept for QueryMode, and "-0" equals 0, so it is not below the range. "089" is read as octal,
    // where 8 is no digit, and gives 0.
    struct Case {
        const char *section;
        const char *key;
        const char *text;
        // A pointer to member, so that one loop can check whichever field the row is about.
        std::int32_t Settings::*number;
        std::int32_t used;
        std::string warning;  // empty: none
    } const cases[] = {
        {"DownLoadMode", "ConfirmSeconds", "30", &Settings::m_nConfirmSeconds, 30, ""},
        {"DownLoadMode", "ConfirmSeconds", "+45", &Settings::m_nConfirmSeconds, 45, ""},
        {"DownLoadMode", "ConfirmSeconds", "0", &Settings::m_nConfirmSeconds, 0, ""},  // does not wait
        {"DownLoadMode", "ConfirmSeconds", "-0", &Settings::m_nConfirmSeconds, 0, ""},
        {"DownLoadMode", "ConfirmSeconds", "99999999999", &Settings::m_nConfirmSeconds, INT32_MAX, ""},
        {"DownLoadMode", "ConfirmSeconds", "", &Settings::m_nConfirmSeconds, 120, ""},  // counts as missing
        {"DownLoadMode", "ConfirmSeconds", "abc", &Settings::m_nConfirmSeconds, 120,
         "[DownLoadMode] ConfirmSeconds 'abc' is not a number; 120 is used"},
        {"DownLoadMode", "ConfirmSeconds", "30s", &Settings::m_nConfirmSeconds, 120,
         "[DownLoadMode] ConfirmSeconds '30s' is not a number; 120 is used"},
        {"DownLoadMode", "ConfirmSeconds", "0x10", &Settings::m_nConfirmSeconds, 120,
         "[DownLoadMode] ConfirmSeconds '0x10' is not a number; 120 is used"},
        {"DownLoadMode", "ConfirmSeconds", "-5", &Settings::m_nConfirmSeconds, 120,
         "[DownLoadMode] ConfirmSeconds '-5' is below 0; 120 is used"},
        {"DownLoadMode", "ConfirmSeconds", "-99999999999", &Settings::m_nConfirmSeconds, 120,
         "[DownLoadMode] ConfirmSeconds '-99999999999' is below 0; 120 is used"},
        {"DownLoadMode", "ResetMode", "1", &Settings::m_nResetMode, 1, ""},
        {"DownLoadMode", "ResetMode", "2", &Settings::m_nResetMode, 2, ""},
        {"DownLoadMode", "ResetMode", "1x", &Settings::m_nResetMode, 0,
         "[DownLoadMode] ResetMode '1x' is not a number; 0 is used"},
        {"DownLoadMode", "ResetMode", "yes", &Settings::m_nResetMode, 0,
         "[DownLoadMode] ResetMode 'yes' is not a number; 0 is used"},
        {"DownLoadMode", "QueryMode", "-1", &Settings::m_nQueryMode, -1, ""},  // non-zero: ask
        {"DownLoadMode", "QueryMode", "1.5", &Settings::m_nQueryMode, 0,
         "[DownLoadMode] QueryMode '1.5' is not a number; 0 is used"},
        {"TargetNum", "Num", "3x", &Settings::m_nTargetNum, 3, "[TargetNum] Num '3x' is not a number; 3 is used"},
        {"TargetNum", "Num", "x12", &Settings::m_nTargetNum, 0, "[TargetNum] Num 'x12' is not a number; 0 is used"},
        {"TargetNum", "Num", "0x10", &Settings::m_nTargetNum, 0, "[TargetNum] Num '0x10' is not a number; 0 is used"},
        {"FirmwareFlashWrite", "address", "0xZZ", &Settings::m_nFlashAddress, 0,
         "[FirmwareFlashWrite] address '0xZZ' is not a number; 0 is used"},
        {"FirmwareFlashWrite", "writesize", "089", &Settings::m_nWriteSize, 0,
         "[FirmwareFlashWrite] writesize '089' is not a number; 0 is used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        Settings fresh;
        WriteFile(ini, WithIdentity("[" + std::string(c.section) + "]\n" + c.key + "=" + c.text + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.*c.number, c.used);
        // An empty warning means an empty list, not a list holding one empty text.
        const std::vector<std::string> expected =
            c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
        // Comparing the whole list also shows that the keys absent from the file, which take their
        // defaults, add no warnings.
        EXPECT_EQ(fresh.NumberWarnings(), expected);
    }
}

// One file can give several warnings, and the list is compared in order. It describes the latest
// load only and does not grow from one load to the next.
TEST_F(SettingsRead, NumberWarningsFollowTheFileOfTheLastLoad)
{
    ASSERT_EQ(LoadContent(WithIdentity("[FirmwareFlashWrite]\naddress=0xZZ\n[DownLoadMode]\nResetMode=on\n"
                                       "ConfirmSeconds=-1\n")),
              LoadResult::Loaded);
    EXPECT_EQ(s.NumberWarnings(), (std::vector<std::string>{
                                      "[FirmwareFlashWrite] address '0xZZ' is not a number; 0 is used",
                                      "[DownLoadMode] ResetMode 'on' is not a number; 0 is used",
                                      "[DownLoadMode] ConfirmSeconds '-1' is below 0; 120 is used",
                                  }));
    // Loaded again from a sound file, the same object has nothing to report.
    ASSERT_EQ(LoadContent(WithIdentity("[DownLoadMode]\nConfirmSeconds=15\n")), LoadResult::Loaded);
    // The bad address is gone from the second file, so its default is used and the old warning has
    // to go too. A list that Load did not empty would still hold three entries here.
    EXPECT_TRUE(s.NumberWarnings().empty());
    EXPECT_EQ(s.m_nConfirmSeconds, 15);
}

// The check is a comparison with the text "0" and not a test of a number. "00" therefore selects
// its entry although it is zero, and so does "no".
TEST_F(SettingsRead, CheckValuesSelectUnlessExactlyZero)
{
    struct Case {
        const char *check1;
        const char *check2;
        std::int32_t mask;
    } const cases[] = {
        {"0", "0", 0},  {"00", "0", 1}, {"yes", "0", 1},
        {"1", "1", 3},  {"", "", 2},     // empty takes the defaults "0" and "1"
        {"0", "no", 2}, {"0 ", "0", 0},  // blanks around a value are not part of it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.check1) + "|" + c.check2);
        Settings fresh;
        WriteFile(ini, WithIdentity(std::string("[CheckData]\ncheck1=") + c.check1 + "\ncheck2=" + c.check2 + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_nSelectMask, c.mask);
        // The two single flags are 0 or 1 whatever the text was, and agree with the bits of the
        // mask: mask 2 means 0 for entry 1 and 1 for entry 2.
        EXPECT_EQ(fresh.m_nCheck1, c.mask & 1);
        EXPECT_EQ(fresh.m_nCheck2, (c.mask >> 1) & 1);
    }
}

// Only the first character decides. "0abc" is automatic, while "x0" and "-0" are interactive
// because they begin with something else. An empty value takes the default "1".
TEST_F(SettingsRead, TypeBeginningWithZeroIsAutomatic)
{
    struct Case {
        const char *type;
        std::int32_t interactive;
    } const cases[] = {
        {"0", 0}, {"0abc", 0}, {"00", 0}, {"1", 1}, {"", 1}, {"x0", 1}, {"-0", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Settings fresh;
        WriteFile(ini, WithIdentity(std::string("[mode]\nType=") + c.type + "\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_bInteractive, c.interactive);
    }
}

// In automatic mode the names in [SourceName] are ignored. Entry 1 becomes "boot", the model, a
// dot and ext1; entry 2 becomes the model, a dot and ext2.
TEST_F(SettingsRead, AutomaticModeFormsTheNamesFromModelAndExtensions)
{
    ASSERT_EQ(LoadContent(WithIdentity("[mode]\nType=0\n[SourceName]\nFileName1=other.bin\nFileName2=other.firm\n")),
              LoadResult::Loaded);
    // The capital X tells the formed name from the default bootKx740.bin: it comes from the
    // default model KX740.
    EXPECT_EQ(s.m_ppszFileName[0], "bootKX740.bin");
    EXPECT_EQ(s.m_ppszFileName[1], "KX740.firm");
    EXPECT_EQ(s.m_pnFileNameSize[0], 256);

    Settings custom;
    WriteFile(ini, WithIdentity("[mode]\nType=0\n[Title]\nModel=QX9\n[ExtName]\next1=srec\next2=\n"));
    ASSERT_EQ(custom.Load(ini, program), LoadResult::Loaded);
    EXPECT_EQ(custom.m_ppszFileName[0], "bootQX9.srec");
    EXPECT_EQ(custom.m_ppszFileName[1], "QX9.firm");  // empty ext2 takes its default
}

TEST_F(SettingsRead, AutomaticNameThatDoesNotFitRefusesTheFile)
{
    // "boot" + model + "." + "bin": 255 bytes fit, 256 do not.
    const std::string fits(255 - 8, 'M');
    ASSERT_EQ(LoadContent(WithIdentity("[mode]\nType=0\n[Title]\nModel=" + fits + "\n")), LoadResult::Loaded);
    // The longest name accepted: 4 + 247 + 1 + 3 = 255 bytes.
    EXPECT_EQ(s.m_ppszFileName[0].size(), 255u);

    Settings refused;
    WriteFile(ini, WithIdentity("[mode]\nType=0\n[Title]\nModel=" + fits + "M\n"));
    // One more byte in the model makes 256. The name is not shortened as a long value from the
    // file would be; the whole file is refused.
    EXPECT_EQ(refused.Load(ini, program), LoadResult::NotCorrect);
    EXPECT_TRUE(refused.m_ppszFileName.empty());
    EXPECT_EQ(refused.m_nSelectMask, 0);
    // Asking for a name after a refused load is allowed: the table is empty and the answer is an
    // empty text.
    EXPECT_EQ(refused.FileName(1), "");

    // The firmware name alone too long: a long extension for entry 2.
    Settings refused2;
    // The default model gives 5 + 1 + 250 = 256 bytes for entry 2. The boot file name, at 13
    // bytes, would fit, so one name that is too long is enough to refuse the file.
    WriteFile(ini, WithIdentity("[mode]\nType=0\n[ExtName]\next2=" + std::string(250, 'e') + "\n"));
    EXPECT_EQ(refused2.Load(ini, program), LoadResult::NotCorrect);

    // In interactive mode nothing is formed, so nothing is refused.
    Settings interactive;
    // The model has 251 bytes, which is within the limit for a value but would give a boot file
    // name of 259. Type is missing and defaults to interactive.
    WriteFile(ini, WithIdentity("[Title]\nModel=" + fits + "MMMM\n"));
    EXPECT_EQ(interactive.Load(ini, program), LoadResult::Loaded);
}

// Maker and product must match exactly, including case. The version is compared as a decimal
// number made from its leading digits: "200abc" and "0200" both give 200, while "2.00" gives 2 and
// "abc" gives 0.
TEST_F(SettingsRead, IdentityMustMatch)
{
    struct Case {
        const char *lines;
        LoadResult result;
    } const cases[] = {
        {"", LoadResult::Loaded},  // missing keys take matching defaults
        {"[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n", LoadResult::Loaded},
        {"[version]\nmaker=KESTRALE\n", LoadResult::Loaded},  // names without regard to case
        {"[Version]\nMaker=kestrale\n", LoadResult::NotCorrect},
        {"[Version]\nMaker=KESTRALE2\n", LoadResult::NotCorrect},
        {"[Version]\nProduct=quillon\n", LoadResult::NotCorrect},
        {"[Version]\nVersion=200abc\n", LoadResult::Loaded},
        {"[Version]\nVersion=0200\n", LoadResult::Loaded},
        {"[Version]\nVersion=2.00\n", LoadResult::NotCorrect},
        {"[Version]\nVersion=201\n", LoadResult::NotCorrect},
        {"[Version]\nVersion=abc\n", LoadResult::NotCorrect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        Settings fresh;
        // Written without the helper's identity lines, since these lines are the identity under
        // test.
        WriteFile(ini, c.lines);
        const LoadResult result = fresh.Load(ini, program);
        EXPECT_EQ(result, c.result);
        // After a refusal the fields are cleared and not set to defaults: the interactive flag is
        // 0 here, although its default is 1.
        if (result != LoadResult::Loaded) {
            // A refused file leaves nothing to work with.
            EXPECT_TRUE(fresh.m_pszMaker.empty());
            EXPECT_TRUE(fresh.m_ppszFileName.empty());
            EXPECT_TRUE(fresh.m_ppszExt.empty());
            EXPECT_EQ(fresh.m_nSelectMask, 0);
            EXPECT_EQ(fresh.m_bInteractive, 0);
        }
    }
}

// Sets the fields by hand, without a file. Each step restores the field changed before it, so
// exactly one of the three is wrong whenever false is expected.
TEST(SettingsIdentity, TestsMakerThenProductThenVersion)
{
    Settings s;
    s.m_pszMaker = "KESTRALE";
    s.m_pszProduct = "Quillon";
    s.m_nVersion = 200;
    EXPECT_TRUE(s.CheckSettingsIdentity());
    s.m_nVersion = 199;
    EXPECT_FALSE(s.CheckSettingsIdentity());
    s.m_nVersion = 200;
    // The blank at the end counts, because the identity test compares the texts as they are.
    // Blanks are dropped when the file is read, not here.
    s.m_pszProduct = "Quillon ";
    EXPECT_FALSE(s.CheckSettingsIdentity());
    s.m_pszProduct = "Quillon";
    // An empty maker fails here. The default is put in while reading the file, not by the identity
    // test.
    s.m_pszMaker = "";
    EXPECT_FALSE(s.CheckSettingsIdentity());
}

// The number of entries is Num held between 2 and 32, while the target number keeps the value
// read. The two can differ either way: -3 goes with 2 entries and 1000 with 32, so the target
// number alone is no valid bound for an index into the tables.
TEST_F(SettingsRead, NumSetsTheLoopCountWhileTheTablesAlwaysHoldTwoEntries)
{
    struct Case {
        const char *num;
        std::int32_t targetNum;
        std::size_t entries;
    } const cases[] = {
        {"2", 2, 2}, {"1", 1, 2}, {"0", 0, 2}, {"-3", -3, 2}, {"abc", 0, 2}, {"5", 5, 5}, {"1000", 1000, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num);
        Settings fresh;
        WriteFile(ini, WithIdentity(std::string("[TargetNum]\nNum=") + c.num +
                                    "\n[SourceName]\nFileName2=fw.firm\nFileName3=third.bin\n"));
        ASSERT_EQ(fresh.Load(ini, program), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_nTargetNum, c.targetNum);
        // The five tables are checked together because they are indexed by the same entry number
        // and must keep one length.
        EXPECT_EQ(fresh.m_ppszFileName.size(), c.entries);
        EXPECT_EQ(fresh.m_ppszExt.size(), c.entries);
        EXPECT_EQ(fresh.m_ppszCheck.size(), c.entries);
        EXPECT_EQ(fresh.m_ppszLabelName.size(), c.entries);
        EXPECT_EQ(fresh.m_pnFileNameSize.size(), c.entries);
        // Entries 1 and 2 are read whatever Num says.
        EXPECT_EQ(fresh.FileName(1), "bootKx740.bin");
        EXPECT_EQ(fresh.FileName(2), "fw.firm");
        if (c.entries >= 3) {
            // The third name stands in every file of this loop, but there is a place for it only
            // when Num asks for more than two entries.
            EXPECT_EQ(fresh.m_ppszFileName[2], "third.bin");
            EXPECT_EQ(fresh.m_ppszExt[2], "");  // entries above 2 default to empty
        }
    }
}

TEST(SettingsReadSetting, RecordsTheBufferSize)
{
    Settings s;  // no file: every read gives its default
    // Starts at 0 so that the size seen afterwards must have been written by the call.
    std::int32_t size = 0;
    EXPECT_EQ(s.ReadSetting("SourceName", "FileName1", "bootKx740.bin", &size), "bootKx740.bin");
    EXPECT_EQ(size, settings::kFileNameBufferSize);
    // The size argument may be left out, and an empty default is returned as an empty text.
    EXPECT_EQ(s.ReadSetting("SourceName", "FileName1", ""), "");
}

}  // namespace
