// The rules the package reader applies to entry names and to Version.txt.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "package/entry_names.h"
#include "package/version_line.h"

namespace {

using package::EntryRole;

// The table fixes that a name must match as a whole, without regard to case, once leading "./"
// parts are dropped. ".." is not dropped, so "../ModelInfo.txt" counts as being in a folder. Only
// ModelInfo.txt has a role for folders; Version.txt in a folder is Other.
TEST(PackageEntryNames, RolesOfNames)
{
    struct Case {
        std::string name;
        EntryRole role;
    } const cases[] = {
        {"ModelInfo.txt", EntryRole::TopModelInfo},
        {"mODELiNFO.TXT", EntryRole::TopModelInfo},
        {"./ModelInfo.txt", EntryRole::TopModelInfo},
        {"./././ModelInfo.txt", EntryRole::TopModelInfo},
        {".\\ModelInfo.txt", EntryRole::TopModelInfo},  // "\" is "/"
        {"./.\\modelinfo.txt", EntryRole::TopModelInfo},
        {"ModelInfo.txt/", EntryRole::TopModelInfo},  // a folder of that name: its kind refuses it
        {"pkg/ModelInfo.txt", EntryRole::FolderModelInfo},
        {"pkg\\ModelInfo.txt", EntryRole::FolderModelInfo},
        {"./a/b/c/MODELINFO.TXT", EntryRole::FolderModelInfo},
        {"../ModelInfo.txt", EntryRole::FolderModelInfo},
        {"Version.txt", EntryRole::TopVersion},
        {"././VERSION.txt", EntryRole::TopVersion},
        {"pkg/Version.txt", EntryRole::Other},
        {"ModelInfo.txt.bak", EntryRole::Other},
        {"xModelInfo.txt", EntryRole::Other},
        {"pkg/xModelInfo.txt", EntryRole::Other},
        {"ModelInfo", EntryRole::Other},
        {".ModelInfo.txt", EntryRole::Other},
        {"", EntryRole::Other},
        {"./", EntryRole::Other},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(package::RoleOf(c.name), c.role) << c.name;
    }
}

// The text must be taken or refused as it stands: a tab, a comma or a byte beyond ASCII gives no
// version instead of being stripped, and an empty first line does not lead on to the second. 48
// characters pass, 49 do not.
TEST(PackageVersionLine, FirstLineWhenTheInstrumentWouldTakeIt)
{
    struct Case {
        // A std::string, so that data can hold a NUL. The last row gives the length 4 to keep it;
        // as a plain literal the data would end after "1.0".
        std::string data;
        std::optional<std::string> version;
    } const cases[] = {
        {"1.04\n", "1.04"},
        {"1.04\r\nbuilt 2026-01-02\n", "1.04"},
        {"1.04", "1.04"},
        {"1.04\r", "1.04"},
        {"KX740 firmware 2.1 (beta)", "KX740 firmware 2.1 (beta)"},
        {std::string(48, '7'), std::string(48, '7')},
        {std::string(49, '7'), std::nullopt},
        {"", std::nullopt},
        {"\n1.04\n", std::nullopt},
        {"\r\n", std::nullopt},
        {"1,04\n", std::nullopt},
        {"1.04\t\n", std::nullopt},
        {"1.04\x7f", std::nullopt},
        {"v\xc3\xa9rsion", std::nullopt},
        {std::string("1.0\0", 4), std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(package::VersionLine(c.data), c.version) << c.data;
    }
}

}  // namespace
