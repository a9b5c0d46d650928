#include "cli/settings_paths.h"

#include <filesystem>

#include "settings/settings.h"

namespace cli {

std::optional<std::string> SettingsArgument(const std::optional<std::string> &option)
{
    if (!option) {
        return std::nullopt;
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(*option, error);
    return error ? *option : absolute.lexically_normal().string();
}

std::string SettingsProgramPath(std::string_view programPath, const std::optional<std::string> &argument)
{
    if (argument) {
        return *argument;
    }
    return std::string(settings::ProgramFolder(programPath)) + "Tidewell";
}

}  // namespace cli
