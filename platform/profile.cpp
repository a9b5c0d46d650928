/*
 * Puts C entry points over the document and file layers. Both getters go through ReadValue, which
 * reads the file anew on each call, so no state is kept here between calls. The writer sorts its
 * null arguments into one kind of change and hands it to ApplyProfileChanges. Errors travel back
 * as plain return values and reach errno only at the end.
 */
#include "platform/profile.h"

#include "platform/profile_document.h"
#include "platform/profile_edit.h"
#include "platform/profile_file.h"
#include "platform/text.h"

#include <cerrno>
#include <span>
#include <string>

namespace {

using platform::FileContent;
using platform::ProfileChange;
using platform::ProfileDocument;

// The value of the key, or nullopt when the file, the section or the key is
// missing or the file cannot be read.
std::optional<std::string> ReadValue(const char *section, const char *key, const char *path)
{
    if (section == nullptr || key == nullptr || path == nullptr) {
        return std::nullopt;
    }
    FileContent content;
    if (platform::ReadWholeFile(path, content) != 0) {
        return std::nullopt;
    }
    const ProfileDocument document(std::move(content.text));
    const auto value = document.Find(section, key);
    if (!value) {
        return std::nullopt;
    }
    // Copied, because the view points into the local document, which is gone after the return.
    return std::string(*value);
}

// Returns 0 or an error number. A null key or value becomes empty text; the callers pass null only
// with the kinds that remove.
int WriteProfile(ProfileChange::Kind kind, const char *section, const char *key, const char *value, const char *path)
{
    return platform::ApplyProfileChanges(path,
                                         {{kind, section, key != nullptr ? key : "", value != nullptr ? value : ""}});
}

}  // namespace

extern "C" {

uint32_t pf_get_profile_string(const char *section, const char *key, const char *default_value, char *buffer,
                               uint32_t size, const char *path)
{
    // There is no room even for the terminating zero, so the file is not read.
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const auto value = ReadValue(section, key, path);
    const std::string_view text =
        value ? std::string_view(*value) : std::string_view(default_value != nullptr ? default_value : "");
    return static_cast<uint32_t>(platform::CopyTruncated(std::span<char>(buffer, size), text));
}

int32_t pf_get_profile_int(const char *section, const char *key, int32_t default_value, const char *path)
{
    const auto value = ReadValue(section, key, path);
    // An empty value gives the default here, unlike in pf_get_profile_string; a non-empty value
    // without digits still goes to the parser.
    if (!value || value->empty()) {
        return default_value;
    }
    return platform::ParseLeadingDecimal(*value);
}

int pf_write_profile_string(const char *section, const char *key, const char *value, const char *path)
{
    int error = 0;
    if (path == nullptr) {
        error = EINVAL;
    } else if (section == nullptr) {
        // All null asks to flush a cache; writes here reach the disk at once.
        error = key == nullptr && value == nullptr ? 0 : EINVAL;
    } else if (key == nullptr) {
        error = WriteProfile(ProfileChange::Kind::RemoveSection, section, nullptr, nullptr, path);
    } else if (value == nullptr) {
        error = WriteProfile(ProfileChange::Kind::RemoveKey, section, key, nullptr, path);
    } else if (!ProfileDocument::CanWrite(section, key, value)) {
        // Only Set brings new text into the file, so only this branch checks the names and the
        // value first.
        error = EINVAL;
    } else {
        error = WriteProfile(ProfileChange::Kind::Set, section, key, value, path);
    }
    if (error != 0) {
        errno = error;
        return 0;
    }
    return 1;
}

}  // extern "C"
