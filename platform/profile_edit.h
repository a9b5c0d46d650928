// Changes to one settings file applied together: the file is read once,
// every change is made in memory, and the file is replaced once, so that it
// holds either all of the changes or none of them, also after a crash.
#ifndef PLATFORM_PROFILE_EDIT_H
#define PLATFORM_PROFILE_EDIT_H

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProfileChange {
    enum class Kind { Set, RemoveKey, RemoveSection };
    Kind kind = Kind::Set;
    std::string section;
    std::string key;    // unused for RemoveSection
    std::string value;  // Set only
};

// Applies the changes in order to the file at path (a symbolic link is
// written through) and replaces it once; a missing file is created when a
// change sets a value. Nothing is written when the text stays the same.
// Returns 0 or an errno value; the file is then unchanged. Writes from
// several threads of this process are serialised.
int ApplyProfileChanges(const std::string &path, const std::vector<ProfileChange> &changes);

// Collects the values of one save and writes them in one replacement.
//
//   platform::ProfileEdit edit(path);
//   edit.Set("Version", "Maker", "KESTRALE");
//   ...
//   if (!edit.Commit()) ... errno tells why; the file is as it was
class ProfileEdit {
public:
    explicit ProfileEdit(std::string path) : path_(std::move(path)) {}

    // Adds a change with the rules of pf_write_profile_string. A text that
    // could not be written as given (ProfileDocument::CanWrite) is refused:
    // false, and the edit as a whole then fails on Commit.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    // Writes every change in one replacement of the file. False with errno
    // set when a change was refused (EINVAL, nothing written) or the file
    // could not be read or replaced (the file is then unchanged).
    bool Commit();

private:
    std::string path_;
    std::vector<ProfileChange> changes_;
    bool refused_ = false;
};

}  // namespace platform

#endif
