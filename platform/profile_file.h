// Whole-file reading and atomic replacement for settings files.
#ifndef PLATFORM_PROFILE_FILE_H
#define PLATFORM_PROFILE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Settings files are small; anything larger is refused instead of read.
inline constexpr std::size_t kMaxProfileBytes = 8 * 1024 * 1024;

struct FileContent {
    std::string text;
    mode_t mode = 0;  // permission bits of the file
};

// Reads a regular file of at most kMaxProfileBytes. Returns 0 or an errno
// value: ENOENT when missing, EISDIR or EINVAL when not a regular file,
// EFBIG when too large, or what open/read reported.
int ReadWholeFile(const std::string &path, FileContent &content);

// The file that a write to path changes: path itself, or for a symbolic link
// the file it leads to, so that the link stays. Returns 0 or an errno value.
int ResolveWriteTarget(const std::string &path, std::string &target);

// Replaces path with text so that the file holds either the old or the new
// content at any moment, also after a crash: a temporary file in the same
// folder is written, flushed to disk and renamed over path. mode, when
// given, becomes the new file's permission bits; otherwise the process's
// creation mask applies to 0666. Returns 0 or an errno value; on failure
// the temporary file is removed and path is untouched.
int ReplaceFile(const std::string &path, std::string_view text, std::optional<mode_t> mode);

}  // namespace platform

#endif
