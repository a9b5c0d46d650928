// tidewell-cli check: identity, update mode and the package check of each
// file against each instrument; nothing is written.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/file_check.h"
#include "cli/history_access.h"
#include "cli/instrument_choice.h"
#include "cli/json_line.h"
#include "cli/lan_hosts.h"
#include "cli/parsed_command.h"
#include "cli/reporter.h"
#include "cli/settings_paths.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"
#include "flow/code_names.h"
#include "flow/updater.h"
#include "link/meterio.h"
#include "package/package_check.h"
#include "romfeed/image/image_check.h"
#include "settings/settings.h"
#include "texts/link_advice.h"
#include "texts/wizard_strings.h"

namespace cli {

namespace {

// The two booleans are takesValue and repeatable: serial and host may be given several times, the
// other valued options once, and json is a plain flag.
constexpr OptionSpec kOptions[] = {{"serial", true, true},   {"host", true, true},  {"settings", true, false}, {"json"},
                                   {"history", true, false}, {"boot", true, false}, {"firm", true, false}};

// A file to check, and the role it would have in an update.
struct CheckedFile {
    std::string path;
    flow::FileKind role = flow::FileKind::None;  // None for a FILE operand
    // Read as an S-record image by the download (the boot file; the firmware
    // file when the settings' address is 0): the image reader's verdict.
    std::optional<romfeed::image::ImageVerdict> image;
};

// Keeps the identification of the updater that runs the check.
class IdentityKeeper : public flow::UpdateObserver {
public:
    // Copied, so that Check can still read the identification after the updater's call has
    // returned.
    void OnIdentified(const flow::IdentifyOutcome &identified) override { outcome = identified; }
    flow::IdentifyOutcome outcome;
};

// The plan that checks one file, in the role it would have in an update (a
// FILE operand is checked as the boot file would be: only its model counts).
flow::UpdatePlan PlanOfOne(const CheckedFile &file, std::optional<std::int32_t> flashAddress,
                           const std::string &programPath)
{
    flow::UpdatePlan plan;
    plan.programPath = programPath;
    // The mask selects just the one file that is set, so the outcome of the check belongs to that
    // file alone. An unknown flash address goes into the plan as 0.
    if (file.role == flow::FileKind::Firmware) {
        plan.firmwareFile = file.path;
        plan.selectMask = settings::kSelectFirmwareFile;
        plan.flashAddress = flashAddress.value_or(0);
    } else {
        plan.bootFile = file.path;
        plan.selectMask = settings::kSelectBootFile;
    }
    return plan;
}

// An instrument that could not be asked: a row with the link's error.
void ReportNotIdentified(const FoundInstrument &instrument, const flow::IdentifyOutcome &outcome, bool json,
                         const InstrumentRecords &lastRuns, TextTable &table)
{
    const std::string &serial = instrument.serial;
    // The holder, when the link named one, is what the user can act on.
    const std::string problem =
        (outcome.linkHolder.empty() ? std::string(texts::LinkErrorText(outcome.linkError)) : outcome.linkHolder) +
        " (" + std::string(flow::LinkErrorName(outcome.linkError)) + ")";
    // The advice goes to stderr, which keeps stdout to JSON lines or the table.
    if (const std::string advice = texts::LinkAdvice(outcome.linkError, outcome.linkHolder); !advice.empty()) {
        std::fprintf(stderr, "%s: %s\n", TerminalText(serial).c_str(), TerminalText(advice).c_str());
    }
    if (json) {
        std::printf("%s\n", JsonLine()
                                .Add("event", "check")
                                .Add("serial", serial)
                                .Add("resource", instrument.resource)
                                .Add("error", flow::LinkErrorName(outcome.linkError))
                                .Add("error_text", problem)
                                .Add("last_update", LastUpdateCell(lastRuns, serial))
                                .Text()
                                .c_str());
    }
    // The row is added in JSON mode too, where the table is never printed. The dashes stand for
    // the model, update mode, file and package, which this row does not report.
    table.AddRow({serial, "-", "-", "-", "-", problem, LastUpdateCell(lastRuns, serial)});
}

// The check after its arguments were parsed; summarized tells whether the
// summary line was printed.
ExitStatus Check(const Arguments &arguments, const CommandContext &context, bool &summarized)
{
    // The parser lets a separate empty word through, as in "--serial ''", so it has to be refused
    // here before it is used to choose instruments.
    if (arguments.HasEmptyValue("serial")) {
        return UsageError("check", "--serial needs a serial number, not an empty text");
    }
    if (const std::string problem = NamingProblem(arguments.Values("serial")); !problem.empty()) {
        return UsageError("check", problem);
    }
    // Must come before ChooseInstruments, which is handed the serials but not the hosts.
    if (const std::string problem = AddLanHosts(arguments.Values("host")); !problem.empty()) {
        return UsageError("check", problem);
    }
    std::vector<CheckedFile> files;
    // The order boot, firmware, operands is also the order of the rows under each instrument, and
    // the first entry is the one whose turn settles the update mode status below.
    if (const auto boot = arguments.Value("boot")) {
        files.push_back({*boot, flow::FileKind::Boot, {}});
    }
    if (const auto firm = arguments.Value("firm")) {
        files.push_back({*firm, flow::FileKind::Firmware, {}});
    }
    for (const auto &file : arguments.Operands()) {
        files.push_back({file, flow::FileKind::None, {}});
    }
    if (files.empty()) {
        return UsageError("check", "name at least one FILE to check");
    }
    // Every file is looked at before any instrument is chosen; the first one refused ends the
    // command with its own status.
    for (const auto &file : files) {
        if (const auto refused = CheckFileToSend("check", file.path)) {
            return *refused;
        }
    }
    const auto settingsArgument = SettingsArgument(arguments.Value("settings"));
    const std::string fallbackPath = SettingsProgramPath(context.programPath, settingsArgument);
    const bool json = arguments.Has("json");

    // The flash address decides how the firmware file is read; it is known
    // from a settings file named here (the wizard's own is not created for a
    // check).
    std::optional<std::int32_t> flashAddress;
    if (settingsArgument) {
        settings::Settings s;
        // A settings file that does not load ends the command, with the settings' own refusal text
        // when there is one and otherwise the general text for the load result.
        if (const auto loaded = s.Load(settingsArgument, fallbackPath); loaded != settings::LoadResult::Loaded) {
            if (!s.SettingsRefusal().empty()) {
                std::fprintf(stderr, "tidewell-cli check: %s\n", TerminalText(s.SettingsRefusal()).c_str());
                return ExitStatus::Usage;
            }
            std::fprintf(stderr, "tidewell-cli check: %s (%s)\n", texts::LoadText(static_cast<std::uint32_t>(loaded)),
                         TerminalText(*settingsArgument).c_str());
            return ExitStatus::Usage;
        }
        for (const std::string &warning : s.NumberWarnings()) {
            std::fprintf(stderr, "tidewell-cli check: warning: %s\n", TerminalText(warning).c_str());
        }
        // Stays empty when no settings file was named, which is not the same as an address of 0:
        // the image test below tells the two apart.
        flashAddress = s.m_nFlashAddress;
    }
    // A bad image does not end the run. Its status is kept here and merged later, so the file
    // still gets its package check and its row.
    ExitStatus imageStatus = ExitStatus::Success;
    for (auto &file : files) {
        // An empty optional does not equal 0. Without settings only the boot file is read as an
        // image; with address 0 the firmware file is too; with address 4096 again only the boot
        // file. An operand never is, its role being None.
        const bool image =
            file.role == flow::FileKind::Boot || (file.role == flow::FileKind::Firmware && flashAddress == 0);
        if (image) {
            file.image = romfeed::image::CheckImageFile(file.path);
            if (file.image->result != romfeed::image::LoadResult::Ok) {
                // The download would end in the library's format error.
                std::fprintf(stderr, "tidewell-cli check: %s is not a valid S-record image: %s\n",
                             TerminalText(file.path).c_str(), TerminalText(file.image->reason).c_str());
                imageStatus = ExitStatus::UpdateFailed;
            }
        }
    }

    const Choice choice = ChooseInstruments(arguments.Values("serial"));
    // A problem does not rule out instruments: it is printed, and those that were chosen are still
    // checked.
    if (!choice.problem.empty()) {
        std::fprintf(stderr, "%s\n", TerminalText(choice.problem).c_str());
    }
    if (choice.instruments.empty()) {
        // Ends without a table or summary line, so summarized is left as the caller set it.
        return Worse(imageStatus, ExitStatus::NoInstrument);
    }
    ExitStatus status = Worse(choice.status, imageStatus);
    // Read once before the loop, so that all rows show the same state of the history.
    const auto lastRuns = ReadInstrumentRecords(HistoryPath(arguments.Value("history")));
    TextTable table({"SERIAL", "MODEL", "UPDATE MODE", "FILE", "MADE FOR", "RESULT", "LAST UPDATE"});
    for (const auto &instrument : choice.instruments) {
        // Each instrument gets its own keeper, so no identification carries over from the one
        // before. It is declared ahead of the updater that refers to it and is therefore destroyed
        // after it.
        IdentityKeeper identity;
        flow::Updater updater(PlaceOf(instrument), identity);
        for (const auto &file : files) {
            const flow::UpdateResult checked = updater.Check(PlanOfOne(file, flashAddress, fallbackPath));
            // The remaining files are skipped for an instrument that could not be asked, giving
            // one error row instead of one per file. The loop then goes on to the next instrument.
            if (checked.outcome == flow::UpdateOutcome::NotIdentified) {
                ReportNotIdentified(instrument, identity.outcome, json, lastRuns, table);
                status = Worse(status, ExitStatus::UpdateFailed);
                break;
            }
            // Filled by OnIdentified while updater.Check ran, so it must not be read before that
            // call. Fields 0, 1 and 3 are reported as maker, model and boot version.
            const flow::IdentifyOutcome &known = identity.outcome;
            const std::string &model = known.fields[1];
            // The addresses are compared so that the update mode counts once per instrument, with
            // its first file; file must stay a reference for this to hold. An instrument outside
            // update mode still has its files checked and only the exit status changes.
            if (&file == &files.front() && !known.updateMode) {
                status = Worse(status, ExitStatus::NoInstrument);
            }
            const package::PackageModels &models = checked.models;
            // Any outcome other than Success counts as not fitting. A damaged package therefore
            // gives the WrongModel status as well, and only the verdict text tells the two apart.
            const bool fits = checked.outcome == flow::UpdateOutcome::Success;
            if (!fits) {
                status = Worse(status, ExitStatus::WrongModel);
            }
            // A file that was not read as an image passes. A failed image needs no status here, as
            // imageStatus was merged before the loop.
            const bool imageOk = !file.image || file.image->result == romfeed::image::LoadResult::Ok;
            if (json) {
                JsonLine line;
                line.Add("event", "check")
                    .Add("serial", instrument.serial)
                    .Add("resource", instrument.resource)
                    .Add("maker", known.fields[0])
                    .Add("model", model)
                    .Add("boot_version", flow::WithoutLineEnd(known.fields[3]))
                    .Add("update_mode", known.updateMode)
                    .Add("file", file.path)
                    .Add("role", to_string(file.role))
                    .Add("package_model", models.package)
                    .Add("instrument_model", models.instrument)
                    .Add("fits", fits)
                    .Add("damage", models.damage)
                    .Add("last_update", LastUpdateCell(lastRuns, instrument.serial));
                // The two image keys appear only for files that were read as images, so a reader
                // of the JSON must expect them to be absent.
                if (file.image) {
                    line.Add("image_valid", imageOk).Add("image_error", file.image->reason);
                }
                std::printf("%s\n", line.Text().c_str());
            }
            // The first reason that applies wins: damage, then the model, then the image. A file
            // that is for another model and also no valid image shows "made for another model";
            // its image error was already printed to stderr.
            const std::string verdict = !fits && !models.damage.empty() ? "damaged: " + models.damage
                                        : !fits                         ? "made for another model"
                                        : !imageOk                      ? "not a valid image: " + file.image->reason
                                                                        : "fits";
            // An empty package model shows as "?" in the table, while the JSON line carries the
            // empty text as it is.
            table.AddRow({instrument.serial, model, known.updateMode ? "yes" : "no", file.path,
                          models.package.empty() ? "?" : models.package, verdict,
                          LastUpdateCell(lastRuns, instrument.serial)});
        }
    }
    // The summary repeats the final status as the last JSON line; setting summarized tells the
    // caller that it has been printed.
    if (json) {
        std::printf("%s\n", JsonLine()
                                .Add("event", "summary")
                                .Add("command", "check")
                                .Add("exit_status", StatusValue(status))
                                .Text()
                                .c_str());
        summarized = true;
    } else {
        std::fputs(table.Text().c_str(), stdout);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

ExitStatus RunCheck(Words args, const CommandContext &context)
{
    // The lambda adds the context, which the callback's own parameters do not carry. Capturing by
    // reference works as long as RunParsedCommand calls it before returning.
    return RunParsedCommand("check", args, kOptions, [&](const Arguments &arguments, bool &summarized) {
        return Check(arguments, context, summarized);
    });
}

}  // namespace cli
