// The plan of a front end that names its files and options itself (the
// command line): the settings' plan with the overrides applied, or why it
// cannot be sent. The front end words the refusal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "flow/updater.h"

namespace flow {

struct PlanOverrides {
    // Named files are exactly the files sent (absolute paths).
    std::optional<std::string> bootFile;
    std::optional<std::string> firmwareFile;
    bool reset = false;  // reboot after success, confirmed within the settings' ConfirmSeconds
    std::optional<std::chrono::seconds> confirmWithin;
};

struct PlanRefusal {
    enum class Reason {
        NothingSelected,  // neither the settings nor the overrides select a file
        NamedLeftOut,     // a named file is left out by Num (file)
        NothingSent,      // Num leaves out a selected file (file) and with it every file
        NameCut,          // the settings' file name of file was cut when read
    };
    Reason reason = Reason::NothingSelected;
    FileKind file = FileKind::None;
};

struct CommandPlan {
    UpdatePlan plan;
    std::vector<PlannedFile> files;  // FilesSent(plan)
    // Selected files that Num leaves out while others are sent: a warning.
    std::vector<FileKind> leftOut;
    std::optional<PlanRefusal> refusal;
};

// The plan for several instruments at once, unattended: nothing is saved by
// the flow (saveTo is null; the front end saves once, after the run).
CommandPlan PlanWithOverrides(const settings::Settings &s, std::string programPath, const PlanOverrides &overrides);

}  // namespace flow
