// "--version" and "--help": answered from the program file alone, before Qt
// starts, so they work without a display (package tools, terminals).
#ifndef APP_INFORMATION_OPTIONS_H
#define APP_INFORMATION_OPTIONS_H

#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace app {

// When the first argument is "--version" or "--help" (or "-h"), prints the
// answer to out and returns the exit status (0; 1 when "--version" finds no
// version block in programPath, with a message on err). Otherwise nullopt:
// the argument is a settings file and the wizard starts.
std::optional<int> AnswerInformationOption(std::span<char *const> arguments, const std::string &programPath,
                                           std::FILE *out, std::FILE *err);

}  // namespace app

#endif
