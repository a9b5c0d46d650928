/*
 * Trims an entry's name and matches it, ignoring ASCII case, against the two file names the
 * package check looks for, first as the whole name and then, for ModelInfo.txt, as the last part
 * of a path.
 */
#include "package/entry_names.h"

#include <algorithm>

namespace package {

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

char Folded(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Folded(x) == Folded(y); });
}

}  // namespace

EntryRole RoleOf(std::string_view name)
{
    while (!name.empty() && IsSeparator(name.back())) {
        name.remove_suffix(1);
    }
    while (name.size() >= 2 && name[0] == '.' && IsSeparator(name[1])) {
        name.remove_prefix(2);
    }
    if (SameName(name, "ModelInfo.txt")) {
        return EntryRole::TopModelInfo;
    }
    if (SameName(name, "Version.txt")) {
        return EntryRole::TopVersion;
    }
    const auto slash = std::find_if(name.rbegin(), name.rend(), IsSeparator);
    // base() of the reverse iterator points just past the last separator, so "a/b/modelinfo.txt"
    // compares "modelinfo.txt".
    if (slash != name.rend() && SameName(std::string_view(slash.base(), name.end()), "ModelInfo.txt")) {
        return EntryRole::FolderModelInfo;
    }
    return EntryRole::Other;
}

}  // namespace package
