// The user's copy of the settings file, for a program installed in a folder
// its users cannot write (a system install under /usr). The desktop keeps
// such per-user files under $XDG_CONFIG_HOME.
#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/profile_file.h"

namespace settings {

namespace {

// Creates path and its missing parents; the ones made are private to the
// user, as the desktop makes its configuration folders.
bool MakeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool FolderWritable(const std::string &folder)
{
    // access() asks the kernel, so a read-only mount counts and root, whom
    // permission bits do not stop, counts as able to write.
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string UserSettingsFolder()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the desktop does.
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/tidewell/";
    }
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/tidewell/";
    }
    return {};
}

bool PrepareUserCopy(const std::string &installedPath, const std::string &userPath)
{
    const std::size_t slash = userPath.rfind('/');
    if (slash == std::string::npos || !MakeFolders(userPath.substr(0, slash))) {
        return false;
    }
    struct stat status {};
    if (::stat(userPath.c_str(), &status) == 0) {
        // Already there: never replaced by the installed one. A folder of
        // that name cannot be used.
        return !S_ISDIR(status.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    platform::FileContent installed;
    const int error = platform::ReadWholeFile(installedPath, installed);
    if (error == ENOENT) {
        return true;  // nothing installed: the caller writes the defaults
    }
    if (error != 0) {
        return false;
    }
    return platform::ReplaceFile(userPath, installed.text, std::nullopt) == 0;
}

}  // namespace settings
