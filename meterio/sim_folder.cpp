/*
 * Chooses the simulator's folder, checks that no other user owns it or may write into it, and
 * words the result for people. The path form of check_private_folder() examines the path and
 * leaves the verdict to the stat form. describe_folder_check() gives an empty text for a private
 * folder, which FolderProblemReport takes as no problem.
 */
#include "meterio/sim_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace meterio {

std::string simulator_folder() {
    // A variable set to an empty string counts as unset, so the next choice applies. For user 1000
    // with neither variable set, the result is /tmp/meterio-sim-1000.
    if (const char *dir = std::getenv("METERIO_SIM_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/meterio-sim";
    }
    return "/tmp/meterio-sim-" + std::to_string(::getuid());
}

FolderCheck check_private_folder(const struct stat &st) {
    if (!S_ISDIR(st.st_mode)) {
        return FolderCheck::NotAFolder;
    }
    // The effective id owns what this process creates, so it is the one
    // that must own the folder.
    if (st.st_uid != ::geteuid()) {
        return FolderCheck::OtherOwner;
    }
    // Only write permission matters: mode 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FolderCheck::OpenToOthers;
    }
    return FolderCheck::Private;
}

FolderCheck check_private_folder(const std::string &path) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link to a folder is judged as a link and
    // refused.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT    ? FolderCheck::Missing
               : errno == ENOTDIR ? FolderCheck::NotAFolder
                                  : FolderCheck::Unreadable;
    }
    return check_private_folder(st);
}

std::string describe_folder_check(std::string_view path, FolderCheck check) {
    std::string text(path);
    switch (check) {
    case FolderCheck::Private:
        return {};
    case FolderCheck::Missing:
        return text + " does not exist";
    case FolderCheck::NotAFolder:
        return text + " is not private: it is not a folder (a symbolic link or a file)";
    case FolderCheck::OtherOwner:
        return text + " is not private: another user owns it";
    case FolderCheck::OpenToOthers:
        return text + " is not private: others may write into it (chmod go-w)";
    case FolderCheck::Unreadable:
        return text + " cannot be examined";
    }
    return text + " cannot be examined";
}

void FolderProblemReport::operator()(const std::string &problem) {
    std::lock_guard lock(mutex_);
    // A problem that persists is printed once. An empty text also replaces last_, so the same
    // problem is printed again if it returns after being cured.
    if (problem == last_) {
        return;
    }
    last_ = problem;
    if (!problem.empty()) {
        std::fprintf(stderr, "meterio: %s; %.*s\n", problem.c_str(), static_cast<int>(consequence_.size()),
                     consequence_.data());
    }
}

}  // namespace meterio
