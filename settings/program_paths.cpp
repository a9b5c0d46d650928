#include "settings/settings.h"

#include <unistd.h>

#include <vector>

namespace settings {

std::string OwnProgramPath()
{
    // readlink does not say whether it cut the path; grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        if (buffer.size() >= (1u << 20)) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string_view ProgramFolder(std::string_view programPath)
{
    const std::size_t slash = programPath.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : programPath.substr(0, slash + 1);
}

std::string ProgramIniPath(std::string_view programPath)
{
    const std::string_view folder = ProgramFolder(programPath);
    std::string_view name = programPath.substr(folder.size());
    // Only the file name's own extension is replaced; a dot at its start
    // marks a hidden file, not an extension.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    std::string path(folder);
    path += name;
    path += ".ini";
    return path;
}

std::string FileDialogFilter(std::string_view extension)
{
    std::string filter;
    filter.append(extension).append(" Files(*.").append(extension).append(")|*.");
    filter.append(extension).append("|All Files(*.*)|*.*||");
    return filter;
}

}  // namespace settings
