// Where tidewell-cli finds the settings file: --settings INI (a relative path
// is taken from the current folder, as users of a command expect), else the
// wizard's own default: the Tidewell.ini of the wizard's tool folder (or the
// user's copy of it, as the wizard reads it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#ifndef TIDEWELL_BIN_TO_TOOL
#define TIDEWELL_BIN_TO_TOOL "../lib/tidewell"
#endif

namespace cli {

// path made absolute from the current folder (unchanged when that fails).
std::string AbsolutePath(const std::string &path);

// The path to hand to settings::Settings::Load as its argument (absolute), or
// nullopt for the wizard's default.
std::optional<std::string> SettingsArgument(const std::optional<std::string> &option);

// The program path whose ini file the settings loader and the package check
// use: the wizard's program in its tool folder (installed: toolFolder
// relative to this program's folder; else beside this program), so that its
// Tidewell.ini is shared; with --settings, the settings file itself (the
// check's fallback model then comes from the file the user named).
std::string SettingsProgramPath(std::string_view programPath, const std::optional<std::string> &argument,
                                std::string_view toolFolder = TIDEWELL_BIN_TO_TOOL);

}  // namespace cli
