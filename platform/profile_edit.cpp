/*
 * Turns a list of edits into one read, an in-memory rewrite and at most one replacement of a
 * settings file. ProfileEdit gathers checked values; on Commit, ApplyProfileChanges resolves the
 * path, reads the old text, runs the changes through a ProfileDocument and hands the result to
 * ReplaceFile. Errors pass between these functions as return values, and Commit puts them into
 * errno.
 */
#include "platform/profile_edit.h"

#include "platform/profile_document.h"
#include "platform/profile_file.h"

#include <cerrno>
#include <mutex>
#include <optional>

namespace platform {
namespace {

// Serialises read-modify-write cycles within the process, so that two
// threads writing the same file do not lose each other's change.
std::mutex write_mutex;

}  // namespace

int ApplyProfileChanges(const std::string &path, const std::vector<ProfileChange> &changes)
{
    if (path.empty()) {
        return EINVAL;
    }
    // Held until return: a result computed from the old text must be in place before another
    // thread reads the file.
    std::lock_guard lock(write_mutex);
    std::string target;
    if (const int error = ResolveWriteTarget(path, target)) {
        return error;
    }
    FileContent content;
    const int read_error = ReadWholeFile(target, content);
    if (read_error != 0 && read_error != ENOENT) {
        // Never replace a file that could not be read: its content would be lost.
        return read_error;
    }
    const bool exists = read_error == 0;

    ProfileDocument document(content.text);
    bool sets = false;
    for (const ProfileChange &change : changes) {
        switch (change.kind) {
        case ProfileChange::Kind::Set:
            document.Set(change.section, change.key, change.value);
            sets = true;
            break;
        case ProfileChange::Kind::RemoveKey:
            document.RemoveKey(change.section, change.key);
            break;
        case ProfileChange::Kind::RemoveSection:
            document.RemoveSection(change.section);
            break;
        }
    }
    // A missing file gets past this test only if some change was a Set, so removals alone that
    // leave the text unchanged do not create it.
    if (document.Text() == content.text && (exists || !sets)) {
        return 0;
    }
    return ReplaceFile(target, document.Text(), exists ? std::optional<mode_t>(content.mode) : std::nullopt);
}

bool ProfileEdit::Set(std::string_view section, std::string_view key, std::string_view value)
{
    if (!ProfileDocument::CanWrite(section, key, value)) {
        // Stays set for the object's life, so later accepted values cannot make Commit succeed.
        refused_ = true;
        return false;
    }
    changes_.push_back({ProfileChange::Kind::Set, std::string(section), std::string(key), std::string(value)});
    return true;
}

bool ProfileEdit::Commit()
{
    if (refused_) {
        errno = EINVAL;
        return false;
    }
    if (const int error = ApplyProfileChanges(path_, changes_)) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace platform
