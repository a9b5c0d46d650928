// tidewell-cli check: identity, update mode and the package check of each
// file against each instrument; nothing is written.
#include <cstdio>

#include "cli/arguments.h"
#include "cli/code_names.h"
#include "cli/commands.h"
#include "cli/file_check.h"
#include "cli/help_texts.h"
#include "cli/history_access.h"
#include "cli/instrument_choice.h"
#include "cli/json_line.h"
#include "cli/settings_paths.h"
#include "cli/text_table.h"
#include "link/meterio.h"
#include "wizard/link_advice.h"
#include "wizard/package_check.h"
#include "wizard/wizard_strings.h"

namespace cli {

namespace {

constexpr OptionSpec kOptions[] = {{"serial", true, true}, {"settings", true, false}, {"json"}, {"history", true, false}};

}  // namespace

ExitStatus RunCheck(Words args, const CommandContext &context)
{
    const Arguments arguments(args, kOptions);
    if (!arguments.Error().empty()) {
        return UsageError("check", arguments.Error());
    }
    if (arguments.Help()) {
        std::fputs(HelpText("check").data(), stdout);
        return ExitStatus::Success;
    }
    const auto &files = arguments.Operands();
    if (files.empty()) {
        return UsageError("check", "name at least one FILE to check");
    }
    for (const auto &file : files) {
        if (const auto refused = CheckFileToSend("check", file)) {
            return *refused;
        }
    }
    const auto settingsArgument = SettingsArgument(arguments.Value("settings"));
    const std::string fallbackPath = SettingsProgramPath(context.programPath, settingsArgument);
    const bool json = arguments.Has("json");

    const Choice choice = ChooseInstruments(arguments.Values("serial"));
    if (!choice.problem.empty()) {
        std::fprintf(stderr, "%s\n", choice.problem.c_str());
    }
    if (choice.instruments.empty()) {
        return ExitStatus::NoInstrument;
    }
    ExitStatus status = choice.status;
    const auto lastRuns = LastRuns(HistoryPath(arguments.Value("history")));
    TextTable table({"SERIAL", "MODEL", "UPDATE MODE", "FILE", "MADE FOR", "RESULT", "LAST UPDATE"});
    for (const auto &instrument : choice.instruments) {
        const InstrumentIdentity identity = Identify(instrument);
        if (identity.linkError != MIO_OK) {
            const std::string problem = std::string(LinkErrorText(identity.linkError)) + " (" +
                                        std::string(LinkErrorName(identity.linkError)) + ")";
            if (const std::string advice = wizard::LinkAdvice(identity.linkError, identity.holder);
                !advice.empty()) {
                std::fprintf(stderr, "%s: %s\n", instrument.serial.c_str(), advice.c_str());
            }
            if (json) {
                std::printf("%s\n", JsonLine()
                                        .Add("event", "check")
                                        .Add("serial", instrument.serial)
                                        .Add("error", LinkErrorName(identity.linkError))
                                        .Add("error_text", problem)
                                        .Add("last_update", LastUpdateCell(lastRuns, instrument.serial))
                                        .Text()
                                        .c_str());
            }
            table.AddRow({instrument.serial, "-", "-", "-", "-", problem, LastUpdateCell(lastRuns, instrument.serial)});
            status = Worse(status, ExitStatus::UpdateFailed);
            continue;
        }
        if (!identity.updateMode) {
            status = Worse(status, ExitStatus::NoInstrument);
        }
        const std::string modelLine = wizard::FormatText(wizard::kTextModel, {identity.model});
        for (const auto &file : files) {
            wizard::PackageModels models;
            const bool fits = wizard::CheckPackageModel(file.c_str(), modelLine, fallbackPath, models) == 0;
            if (!fits) {
                status = Worse(status, ExitStatus::WrongModel);
            }
            if (json) {
                std::printf("%s\n", JsonLine()
                                        .Add("event", "check")
                                        .Add("serial", instrument.serial)
                                        .Add("maker", identity.maker)
                                        .Add("model", identity.model)
                                        .Add("boot_version", identity.bootVersion)
                                        .Add("update_mode", identity.updateMode)
                                        .Add("file", file)
                                        .Add("package_model", models.package)
                                        .Add("instrument_model", models.instrument)
                                        .Add("fits", fits)
                                        .Add("damage", models.damage)
                                        .Add("last_update", LastUpdateCell(lastRuns, instrument.serial))
                                        .Text()
                                        .c_str());
            }
            const std::string verdict = fits                     ? "fits"
                                        : !models.damage.empty() ? "damaged: " + models.damage
                                                                 : "made for another model";
            table.AddRow({instrument.serial, identity.model, identity.updateMode ? "yes" : "no", file,
                          models.package.empty() ? "?" : models.package, verdict,
                          LastUpdateCell(lastRuns, instrument.serial)});
        }
    }
    if (json) {
        std::printf("%s\n",
                    JsonLine().Add("event", "summary").Add("command", "check").Add("exit_status", StatusValue(status)).Text().c_str());
    } else {
        std::fputs(table.Text().c_str(), stdout);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace cli
