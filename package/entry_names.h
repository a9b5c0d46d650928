// What an archive entry's name makes of it for the package check.
#pragma once

#include <string_view>

namespace package {

enum class EntryRole {
    Other,
    TopModelInfo,     // "ModelInfo.txt" at the top of the archive
    FolderModelInfo,  // "ModelInfo.txt" inside a folder
    TopVersion,       // "Version.txt" at the top of the archive
};

// Names are compared without regard to the case of ASCII letters, with "/"
// and "\" alike; any number of leading "./" still name the top, and the "/"
// that archivers put after a folder's name does not count.
EntryRole RoleOf(std::string_view name);

}  // namespace package
