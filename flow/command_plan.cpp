/*
 * Builds a plan from the stored settings, lays the overrides over it, and decides whether the
 * result may be sent. The checks compare what was selected with the files the finished plan would
 * really send, so every override has to be applied before that list is made. The first refusal
 * ends the work and leaves whatever comes after it unfilled.
 */
#include "flow/command_plan.h"

#include <algorithm>

#include "settings/settings.h"

namespace flow {

namespace {

bool Sends(const std::vector<PlannedFile> &files, FileKind kind)
{
    return std::any_of(files.begin(), files.end(), [kind](const PlannedFile &file) { return file.kind == kind; });
}

}  // namespace

CommandPlan PlanWithOverrides(const settings::Settings &s, std::string programPath, const PlanOverrides &overrides)
{
    CommandPlan result;
    UpdatePlan &plan = result.plan;
    plan = PlanFromSettings(s, std::move(programPath));
    plan.saveTo = nullptr;
    // Nobody sees an instrument's identity before it is written.
    plan.unattended = true;
    // One named file replaces the whole selection of the settings. Naming just a boot file also
    // clears the firmware name and its bit, so a firmware file chosen in the settings is not sent
    // along.
    if (overrides.bootFile || overrides.firmwareFile) {
        plan.selectMask = 0;
        plan.bootFile.clear();
        plan.firmwareFile.clear();
        if (overrides.bootFile) {
            plan.bootFile = *overrides.bootFile;
            plan.selectMask |= settings::kSelectBootFile;
        }
        if (overrides.firmwareFile) {
            plan.firmwareFile = *overrides.firmwareFile;
            plan.selectMask |= settings::kSelectFirmwareFile;
        }
    }
    if (overrides.reset) {
        plan.reset = true;
        // A negative stored time counts as 0. An explicit confirmWithin still replaces it below,
        // so this order matters.
        plan.confirmWithin = std::chrono::seconds(std::max(s.m_nConfirmSeconds, 0));
    }
    if (overrides.confirmWithin) {
        plan.confirmWithin = *overrides.confirmWithin;
    }
    if (plan.selectMask == 0) {
        result.refusal = PlanRefusal{PlanRefusal::Reason::NothingSelected, FileKind::None};
        return result;
    }
    result.files = FilesSent(plan);
    const auto named = [&overrides](FileKind kind) {
        return kind == FileKind::Boot ? overrides.bootFile.has_value() : overrides.firmwareFile.has_value();
    };
    // A named file is sent, or nothing is.
    for (const FileKind kind : {FileKind::Boot, FileKind::Firmware}) {
        if (named(kind) && !Sends(result.files, kind)) {
            result.refusal = PlanRefusal{PlanRefusal::Reason::NamedLeftOut, kind};
            return result;
        }
    }
    for (const FileKind kind : {FileKind::Boot, FileKind::Firmware}) {
        const std::int32_t bit = kind == FileKind::Boot ? settings::kSelectBootFile : settings::kSelectFirmwareFile;
        // Only files chosen by the settings can fail here, because a missing named file was
        // refused above.
        if ((plan.selectMask & bit) != 0 && !Sends(result.files, kind)) {
            if (result.files.empty()) {
                result.refusal = PlanRefusal{PlanRefusal::Reason::NothingSent, kind};
                return result;
            }
            result.leftOut.push_back(kind);
        }
    }
    // A name the settings hold only in part would send some other file.
    for (const PlannedFile &file : result.files) {
        // A cut in the settings does not touch a named file, whose path came from the overrides.
        if (!named(file.kind) && s.ValueWasCut("SourceName", file.kind == FileKind::Boot ? "FileName1" : "FileName2")) {
            result.refusal = PlanRefusal{PlanRefusal::Reason::NameCut, file.kind};
            return result;
        }
    }
    return result;
}

}  // namespace flow
