// The simulator folder's rule and its privacy check, shared by the link,
// the simulator and the instrument watcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "meterio/sim_folder.h"
#include "temp_folder.h"

namespace {

using meterio::FolderCheck;
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts them back.
class ScopedEnvironment {
public:
    // A null value clears the variable, while "" sets it to an empty string; the two are different
    // cases for the code under test. The old value must be saved before either change.
    void set(const char *name, const char *value) {
        remember(name);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~ScopedEnvironment() {
        for (const auto &[name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Only the value from before the first change counts. If a variable holding A is set to B and
    // then C, a second entry would save B, and restoring in order would end on B instead of A.
    void remember(const char *name) {
        for (const auto &entry : saved_) {
            if (entry.first == name) return;
        }
        // Copied into a string at once, since the pointer from getenv may not survive the setenv
        // or unsetenv that follows.
        const char *old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SimFolder, FollowsTheEnvironment) {
    // The first variable is taken as the folder itself, the second only as the parent of
    // "meterio-sim". An empty value counts as unset in both, and the last resort under /tmp
    // carries the user id, so users don't share a name.
    const struct {
        const char *sim_dir;
        const char *runtime_dir;
        std::string expected;
    } cases[] = {
        {"/x/sim", "/run/user/7", "/x/sim"},
        {"", "/run/user/7", "/run/user/7/meterio-sim"},
        {nullptr, "/run/user/7", "/run/user/7/meterio-sim"},
        {nullptr, "", "/tmp/meterio-sim-" + std::to_string(::getuid())},
        {nullptr, nullptr, "/tmp/meterio-sim-" + std::to_string(::getuid())},
    };
    for (const auto &c : cases) {
        // Built anew in each round, so its destructor undoes one case before the next begins.
        ScopedEnvironment environment;
        environment.set("METERIO_SIM_DIR", c.sim_dir);
        environment.set("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(meterio::simulator_folder(), c.expected)
            << (c.sim_dir ? c.sim_dir : "(unset)") << " " << (c.runtime_dir ? c.runtime_dir : "(unset)");
    }
}

TEST(SimFolder, OnlyARealFolderOfThisUserClosedToOthersIsPrivate) {
    testsupport::TempFolder temp;
    // The permissions are set in a second step because the umask would otherwise trim the mode of
    // a new folder, and the group and others cases need their write bits.
    const auto make_folder = [&](const char *name, fs::perms perms) {
        const auto path = temp.path() / name;
        fs::create_directory(path);
        fs::permissions(path, perms);
        return path;
    };
    const auto owner = make_folder("owner", fs::perms::owner_all);
    // Mode 0755: others may look inside but not write, which still counts as private.
    const auto readable = make_folder("readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
    const auto group_writable = make_folder("group", fs::perms::owner_all | fs::perms::group_all);
    const auto others_writable =
        make_folder("others", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
    // Mode 1777: the sticky bit limits who may delete entries but still lets anyone add one, so
    // the folder counts as open.
    const auto sticky_tmp_like = make_folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    // The link leads to the folder that passes as private, so its NotAFolder result comes from
    // being a link, not from its target.
    fs::create_directory_symlink(owner, temp.path() / "link");
    testsupport::WriteFile(temp / "file", "x");
    const auto foreign = make_folder("foreign", fs::perms::owner_all);
    // Nobody's folder: as root a folder can be given away; otherwise "/" is
    // one that belongs to someone else.
    const std::string other_owner =
        ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0 ? foreign.string() : std::string("/");

    // A path that runs through a plain file, "file/below", is NotAFolder and not Missing; Missing
    // is for a name that isn't there.
    const struct {
        std::string path;
        FolderCheck expected;
    } cases[] = {
        {owner.string(), FolderCheck::Private},
        {readable.string(), FolderCheck::Private},
        {group_writable.string(), FolderCheck::OpenToOthers},
        {others_writable.string(), FolderCheck::OpenToOthers},
        {sticky_tmp_like.string(), FolderCheck::OpenToOthers},
        {temp / "link", FolderCheck::NotAFolder},
        {temp / "file", FolderCheck::NotAFolder},
        {temp / "file/below", FolderCheck::NotAFolder},
        {temp / "missing", FolderCheck::Missing},
        {other_owner, FolderCheck::OtherOwner},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(meterio::check_private_folder(c.path), c.expected) << c.path;
        // Given the expected result rather than the one just returned, so the wording is tested
        // even if the check above fails.
        const auto text = meterio::describe_folder_check(c.path, c.expected);
        EXPECT_EQ(text.empty(), c.expected == FolderCheck::Private) << text;
        if (!text.empty()) {
            // rfind with position 0 can match only at the start, so this asks that the message
            // begin with the path.
            EXPECT_EQ(text.rfind(c.path, 0), 0u) << text;
        }
    }
}

}  // namespace
