/*
 * Answers the help and version options with plain C output and tells the caller whether the
 * program is done. A returned number is the exit status; nullopt means that start-up goes on. The
 * version text is put together from the version block of the program file, while the help text is
 * a constant.
 */
#include "app/information_options.h"

#include <string_view>

#include "app/version_info.h"

namespace app {
namespace {

// Paths, variables and exit statuses are literal text here, so a change to any of them in the code
// must be repeated by hand.
constexpr std::string_view kHelp = "Usage: Tidewell [SETTINGS.ini]\n"
                                   "Updates the boot program and the firmware of a USB measuring instrument.\n"
                                   "\n"
                                   "  SETTINGS.ini  the settings file: an absolute path, or a path relative to\n"
                                   "                the program's folder; it must end in \".ini\" and exist.\n"
                                   "                Without it: Tidewell.ini beside the program, or, when that\n"
                                   "                folder is not writable, the user's copy in\n"
                                   "                $XDG_CONFIG_HOME/tidewell/ (~/.config/tidewell/).\n"
                                   "  -h, --help    show this help and exit\n"
                                   "  --version     show the version and exit\n"
                                   "\n"
                                   "Exit status: 0 normal end, 1 a package made for another model,\n"
                                   "2 the settings file refused, 3 the update failed.\n"
                                   "\n"
                                   "Environment: TIDEWELL_UNATTENDED=1 answers every message box with OK;\n"
                                   "METERIO_TRANSPORTS and METERIO_SIM_DIR choose where instruments are searched.\n"
                                   "See Tidewell(1) and Tidewell.ini(5).\n";

}  // namespace

std::optional<int> AnswerInformationOption(std::span<char *const> arguments, const std::string &programPath,
                                           std::FILE *out, std::FILE *err)
{
    // Only the argument right after the program name is looked at; "--help" in a later place is
    // not recognised.
    if (arguments.size() < 2 || arguments[1] == nullptr) {
        return std::nullopt;
    }
    const std::string_view option(arguments[1]);
    if (option == "--help" || option == "-h") {
        std::fwrite(kHelp.data(), 1, kHelp.size(), out);
        // Output is buffered, so a full disk may show only at the flush; the status is then 1
        // instead of a false success.
        return std::fflush(out) == 0 ? 0 : 1;
    }
    // Anything else, a misspelt option included, is left to the wizard as its settings argument.
    if (option != "--version") {
        return std::nullopt;
    }
    // The same block and the same two lines as the about box.
    const std::optional<VersionBlock> block = ReadVersionBlock(programPath);
    if (!block) {
        std::fprintf(err, "Tidewell: no version information in %s\n", programPath.c_str());
        return 1;
    }
    // ProductName "Tidewell" and FileVersion "1.0" give "Tidewell Version 1.0"; a SpecialBuild
    // follows after seven spaces, and nothing is added when it is empty.
    std::string line1 = VersionValue(*block, "ProductName") + " Version " + VersionValue(*block, "FileVersion");
    const std::string special = VersionValue(*block, "SpecialBuild");
    if (!special.empty()) {
        line1 += "       " + special;
    }
    // The temporary strings behind c_str() live until the end of this statement, so the pointers
    // hold for the whole call.
    std::fprintf(out, "%s\n%s %s\n", line1.c_str(), VersionValue(*block, "CompanyName").c_str(),
                 VersionValue(*block, "LegalCopyright").c_str());
    return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace app
