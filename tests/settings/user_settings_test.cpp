// The settings file of a program whose folder its user cannot write (a
// system install): the user's copy under $XDG_CONFIG_HOME/tidewell/.
//
// Tests run as root here, whom permission bits do not stop, so the folder's
// writability is handed to Load as an answer (FolderCheck); FolderWritable
// itself is checked against what the kernel says for this user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace {

using settings::LoadResult;
using settings::Settings;
using testsupport::ReadFile;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Ignores the folder it is asked about, so Load takes any folder as unwritable, whichever user
// runs the tests.
bool ReadOnly(const std::string &)
{
    return false;
}
bool Writable(const std::string &)
{
    return true;
}

// The model KX990 is the marker: a test that finds it in m_pszModel knows this text was loaded,
// either from the installed file or from a copy of it.
const char kInstalled[] = "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                          "[Title]\nLabel=Lab tool\nModel=KX990\n";

// The members are initialised in the order they are declared, so folder has to stay first: the
// three paths are built from it. Being destroyed in reverse order, it also outlives environment
// and the settings.
class UserSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both variables point inside the temporary folder, which keeps the tests away from the
        // real settings of whoever runs them. Neither folder is created here, so a copy can appear
        // only if Load makes the folders itself.
        environment.Set("XDG_CONFIG_HOME", folder / "config");
        environment.Set("HOME", folder / "home");
    }

    TempFolder folder;
    ScopedEnvironment environment;
    std::string program = folder / "usr/lib/tidewell/Tidewell";
    std::string installed = folder / "usr/lib/tidewell/Tidewell.ini";
    std::string user = folder / "config/tidewell/Tidewell.ini";
    Settings s;
};

TEST_F(UserSettings, FirstUseCopiesTheInstalledFileAndWritesGoToTheCopy)
{
    WriteFile(installed, kInstalled);
    ASSERT_EQ(s.Load(std::nullopt, program, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, user);
    EXPECT_EQ(ReadFile(user), kInstalled);
    EXPECT_EQ(s.m_pszModel, "KX990");

    // The number becomes part of the key: index 2 is saved as FileName2, which is looked for in
    // the user's copy below.
    s.StoreChosenPath(2, "/home/lab/new.firm");
    ASSERT_TRUE(s.SaveSettings());
    EXPECT_EQ(ReadFile(installed), kInstalled);
    EXPECT_NE(ReadFile(user).find("FileName2=/home/lab/new.firm\n"), std::string::npos);

    // The created folder is the user's alone.
    struct stat status {};
    // The mask 0777 drops the file type bits from st_mode. A folder created with the common
    // default of 0755 would fail here, as the mode has to be exactly 0700.
    ASSERT_EQ(::stat((folder / "config/tidewell").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(UserSettings, AnExistingCopyIsUsedAndNeverReplaced)
{
    // The two files name different models, so the result tells which one was read: KX100 for the
    // user's copy, KX990 had the installed file been loaded or copied over it.
    WriteFile(installed, kInstalled);
    const std::string mine = "[Title]\nModel=KX100\n";
    WriteFile(user, mine);
    ASSERT_EQ(s.Load(std::nullopt, program, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, user);
    EXPECT_EQ(s.m_pszModel, "KX100");
    EXPECT_EQ(ReadFile(user), mine);
}

TEST_F(UserSettings, WithoutAnInstalledFileTheCopyGetsTheDefaults)
{
    ASSERT_EQ(s.Load(std::nullopt, program, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, user);
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
    // file begins with these lines, npos otherwise.
    EXPECT_EQ(ReadFile(user).rfind("[Version]\nMaker=KESTRALE\n", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(installed));
}

TEST_F(UserSettings, WhereTheCopyGoes)
{
    struct Case {
        const char *name;
        // nullopt stands for a variable that is not set, which is a different case from one set to
        // the empty string. Both fall back to .config under HOME.
        std::optional<std::string> config;  // XDG_CONFIG_HOME
        std::optional<std::string> home;    // HOME
        std::string expected;               // the file used
    };
    const Case cases[] = {
        {"config home", folder / "xdg", folder / "home", folder / "xdg/tidewell/Tidewell.ini"},
        {"no config home", std::nullopt, folder / "home", folder / "home/.config/tidewell/Tidewell.ini"},
        {"empty config home", "", folder / "home", folder / "home/.config/tidewell/Tidewell.ini"},
        {"relative config home", "rel", folder / "home", folder / "home/.config/tidewell/Tidewell.ini"},
        {"neither: the installed file", std::nullopt, std::nullopt, installed},
        {"relative home: the installed file", std::nullopt, "home", installed},
        {"folder cannot be made: the installed file", folder / "plain/sub", folder / "home", installed},
        {"a folder in the copy's place: the installed file", folder / "taken", folder / "home", installed},
    };
    WriteFile(installed, kInstalled);
    // A regular file cannot have a folder below it, so creating plain/sub fails even for root,
    // whom permission bits would not stop.
    WriteFile(folder / "plain", "a file, not a folder");
    // Here the folder for the copy exists, but its file name is taken by a directory, so the copy
    // can be neither read nor created.
    std::filesystem::create_directories(folder / "taken/tidewell/Tidewell.ini");
    // The cases share one temporary folder. The three that resolve to home/.config use the same
    // path, so the first creates the copy and the next two find it there; the expected model is
    // the same either way.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment scoped;
        scoped.Set("XDG_CONFIG_HOME", c.config);
        scoped.Set("HOME", c.home);
        Settings fresh;
        ASSERT_EQ(fresh.Load(std::nullopt, program, &ReadOnly), LoadResult::Loaded);
        EXPECT_EQ(fresh.m_strSettingsPath, c.expected);
        EXPECT_EQ(fresh.m_pszModel, "KX990");
    }
    // Several cases fall back to the installed file itself, and loading it must leave its bytes as
    // they were.
    EXPECT_EQ(ReadFile(installed), kInstalled);
}

TEST_F(UserSettings, TheCopyIsNamedAfterTheProgram)
{
    // The program's extension is replaced, not added to: Lab.tool gives Lab.ini, not Lab.tool.ini.
    // The folder below the config home stays tidewell whatever the program is called.
    const std::string renamed = folder / "usr/lib/tidewell/Lab.tool";
    WriteFile(folder / "usr/lib/tidewell/Lab.ini", kInstalled);
    ASSERT_EQ(s.Load(std::nullopt, renamed, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, folder / "config/tidewell/Lab.ini");
}

TEST_F(UserSettings, AWritableFolderOrAnArgumentKeepsItsFile)
{
    WriteFile(installed, kInstalled);
    ASSERT_EQ(s.Load(std::nullopt, program, &Writable), LoadResult::Loaded);
    EXPECT_EQ(s.m_strSettingsPath, installed);

    const std::string given = folder / "lab/my.ini";
    WriteFile(given, kInstalled);
    Settings withArgument;
    ASSERT_EQ(withArgument.Load(given, program, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(withArgument.m_strSettingsPath, given);
    Settings relative;
    // A relative argument is resolved against the program's folder, not the current directory, so
    // site.ini is placed beside the program.
    WriteFile(folder / "usr/lib/tidewell/site.ini", kInstalled);
    ASSERT_EQ(relative.Load("site.ini", program, &ReadOnly), LoadResult::Loaded);
    EXPECT_EQ(relative.m_strSettingsPath, folder / "usr/lib/tidewell/site.ini");

    // Checked once after the three loads: a copy made by any one of them would have created this
    // folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "config"));
}

TEST_F(UserSettings, FolderWritableAsksTheKernel)
{
    EXPECT_TRUE(settings::FolderWritable(folder.path().string()));
    EXPECT_FALSE(settings::FolderWritable(folder / "missing"));
    EXPECT_FALSE(settings::FolderWritable(""));
    WriteFile(folder / "file", "x");
    EXPECT_FALSE(settings::FolderWritable(folder / "file"));  // not a folder to create in

    // Without write permission: refused for a normal user; root may write
    // anyway, and the answer says so.
    const std::string locked = folder / "locked";
    std::filesystem::create_directory(locked);
    // chmod sets the mode exactly, whatever the umask. 0555 leaves reading and searching allowed
    // and takes away writing.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    EXPECT_EQ(settings::FolderWritable(locked), ::geteuid() == 0);
}

}  // namespace
