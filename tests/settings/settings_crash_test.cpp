// A save of the settings killed at each of its file system calls leaves the
// old file or the new one, never a mix or a cut file: the save is one
// replacement of the file. A child process does the save under the
// kill_at_call library, which kills it just before its N-th call.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/temp_folder.h"

extern char **environ;

namespace {

using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

constexpr const char *kChosen = "/data/boot images/boot 2.bin";

struct OldFile {
    const char *name;
    std::string text;
};

void PrintTo(const OldFile &file, std::ostream *out)
{
    *out << file.name;
}

const std::vector<OldFile> &OldFiles()
{
    static const std::vector<OldFile> files{
        {"LineFeeds", "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n[Title]\nLabel=Update\nModel=KX740\n"
                      "[SourceName]\nFileName1=boot.bin\nFileName2=fw.firm\n[CheckData]\ncheck1=0\ncheck2=1\n"},
        // Byte order mark, CRLF, comments, blanks around "=".
        {"CarriageReturnsAndMark",
         "\xEF\xBB\xBF; tool settings\r\n[Version]\r\nMaker=KESTRALE\r\nProduct = Quillon\r\nVersion=200\r\n"
         "\r\n[SourceName]\r\n; the boot file\r\nFileName1=boot.bin\r\nFileName2=fw.firm\r\n"},
        // A second section of the same name: only the first one is used and changed.
        {"RepeatedSection",
         "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n[SourceName]\nFileName1=first.bin\n"
         "[Other]\nx=1\n[SourceName]\nFileName1=second.bin\nFileName2=second.firm\n"},
        // Almost every key missing: the save appends sections and keys.
        {"IdentityOnly", "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"},
    };
    return files;
}

struct ChildRun {
    int status = 0;
    std::vector<std::string> calls;  // when logged
};

// Runs the saving child on path; kill_at 0 lets it finish and logs its calls.
ChildRun RunChild(const std::string &path, unsigned kill_at, const std::string &log)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("KILL_AT_CALL") &&
            !entry.starts_with("ASAN_OPTIONS=")) {
            env.push_back(entry);
        }
    }
    env.push_back(std::string("LD_PRELOAD=") + KILL_AT_CALL_LIBRARY);
    env.push_back("KILL_AT_CALL=" + std::to_string(kill_at));
    env.push_back("KILL_AT_CALL_LOG=" + log);
    // The preloaded library comes ahead of a sanitizer runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    std::vector<char *> envp;
    for (auto &entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = SAVE_SETTINGS_CHILD;
    std::string file = path;
    std::string chosen = kChosen;
    char *argv[] = {program.data(), file.data(), chosen.data(), nullptr};

    ChildRun run;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    while (::waitpid(pid, &run.status, 0) < 0) {
    }
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        run.calls.push_back(line);
    }
    return run;
}

class SettingsCrash : public ::testing::TestWithParam<OldFile> {};

TEST_P(SettingsCrash, KilledAtEveryCallLeavesTheOldOrTheNewFile)
{
    const OldFile &old = GetParam();
    TempFolder folder;
    const std::string ini = folder / "Tidewell.ini";
    const std::string log = folder / "calls.log";

    // The whole save, to learn its calls and the file it makes.
    WriteFile(ini, old.text);
    const ChildRun whole = RunChild(ini, 0, log);
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.status;
    const std::string saved = ReadFile(ini);
    ASSERT_NE(saved, old.text);
    // One save, one replacement of the file, made durable before it is renamed.
    const auto &calls = whole.calls;
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "rename"), 1);
    const auto rename = std::find(calls.begin(), calls.end(), "rename");
    EXPECT_NE(std::find(calls.begin(), rename, "write"), rename);
    EXPECT_NE(std::find(calls.begin(), rename, "fsync"), rename);

    // The new file reads back with the chosen file and the first section's key changed.
    settings::Settings again;
    ASSERT_EQ(again.Load(ini, folder / "Tidewell"), settings::LoadResult::Loaded);
    EXPECT_EQ(again.FileName(1), kChosen);
    EXPECT_EQ(again.m_nSelectMask, settings::kSelectBootFile);
    EXPECT_EQ(saved.starts_with("\xEF\xBB\xBF"), old.text.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(saved.find("\r\n") != std::string::npos, old.text.find("\r\n") != std::string::npos);
    if (old.text.find("second.bin") != std::string::npos) {
        EXPECT_NE(saved.find("[SourceName]\nFileName1=second.bin\n"), std::string::npos);
    }

    // Killed just before call n: up to the rename the old file, after it the new one.
    const auto rename_call = static_cast<unsigned>(rename - calls.begin()) + 1;
    for (unsigned n = 1; n <= calls.size(); ++n) {
        SCOPED_TRACE("killed before call " + std::to_string(n) + " (" + calls[n - 1] + ")");
        WriteFile(ini, old.text);
        const ChildRun killed = RunChild(ini, n, folder / "killed.log");
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status;
        EXPECT_EQ(ReadFile(ini), n <= rename_call ? old.text : saved);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsCrash, ::testing::ValuesIn(OldFiles()),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
