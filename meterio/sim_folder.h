// The simulator folder: where simulated instruments put their sockets, and
// where the link and the instrument watcher look for them. One rule for all, and
// the check that keeps other local users from planting an instrument there.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct stat;

namespace meterio {

// METERIO_SIM_DIR, else $XDG_RUNTIME_DIR/meterio-sim, else /tmp/meterio-sim-<uid>.
std::string simulator_folder();

enum class FolderCheck {
    Private,       // a real folder of this user that nobody else may write into
    Missing,       // nothing there (yet)
    NotAFolder,    // a file, a socket, a symbolic link, ...
    OtherOwner,    // owned by another user
    OpenToOthers,  // its group or everyone may write into it
    Unreadable,    // could not be examined (permissions of a parent, I/O)
};

// Examines `path` itself; a symbolic link is not followed.
FolderCheck check_private_folder(const std::string &path);

// The same test on what stat()/fstat() told about an open folder.
FolderCheck check_private_folder(const struct stat &st);

// "<path> is not private: ..." for the user; empty for Private.
std::string describe_folder_check(std::string_view path, FolderCheck check);

// A folder's problem said once on standard error, "meterio: <problem>;
// <consequence>", until it changes or goes away ("" problem): whoever runs a
// program learns why, and a search repeated on every device change does not
// repeat it. Safe from several threads.
class FolderProblemReport {
public:
    explicit FolderProblemReport(std::string_view consequence)
        : consequence_(consequence) {}
    void operator()(const std::string &problem);

private:
    std::string_view consequence_;
    std::mutex mutex_;
    std::string last_;
};

}  // namespace meterio
