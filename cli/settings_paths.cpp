/*
 * Works out the paths for reading the settings: a given option is made absolute, and that result
 * then stands unchanged in place of the program path; without it the path is built from the
 * program's own folder.
 */
#include "cli/settings_paths.h"

#include <filesystem>

#include "settings/settings.h"

namespace cli {

std::string AbsolutePath(const std::string &path)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::optional<std::string> SettingsArgument(const std::optional<std::string> &option)
{
    if (!option) {
        return std::nullopt;
    }
    return AbsolutePath(*option);
}

std::string SettingsProgramPath(std::string_view programPath, const std::optional<std::string> &argument,
                                std::string_view toolFolder)
{
    if (argument) {
        return *argument;
    }
    const std::string folder(settings::ProgramFolder(programPath));
    std::error_code error;
    const std::filesystem::path tool = std::filesystem::path(folder) / toolFolder;
    // With /usr/bin/ and ../lib/tidewell this gives /usr/lib/tidewell/Tidewell. A folder that is
    // missing or cannot be queried counts as no directory, leaving the path beside the program.
    if (!folder.empty() && !toolFolder.empty() && std::filesystem::is_directory(tool, error)) {
        return (tool.lexically_normal() / "Tidewell").string();
    }
    return folder + "Tidewell";
}

}  // namespace cli
