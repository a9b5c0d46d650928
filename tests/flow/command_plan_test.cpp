// The command line's override rules on real settings files: named files are
// exactly what is sent, Num can still leave an entry out, and every way a
// plan is refused comes back as a value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flow/command_plan.h"
#include "settings/settings.h"
#include "tests/support/temp_folder.h"

namespace {

using Reason = flow::PlanRefusal::Reason;
using flow::FileKind;

// Each case writes a settings file, loads it with settings::Settings and passes the result with
// the command line's overrides to flow::PlanWithOverrides. The returned CommandPlan holds the
// plan, the files to send, the files left out and, if the plan is refused, a reason and the file
// concerned. The second test follows the reset switch and its waiting time through the same path.
struct Case {
    const char *name;
    // The limit goes by a file's place, not by how many are selected: with 1 the firmware, the
    // second file, is left out even when it is the only one checked.
    const char *num;
    const char *check1;
    const char *check2;
    std::optional<std::string> boot;  // named on the command line
    std::optional<std::string> firm;
    std::string fileName2;  // [SourceName] FileName2
    // Empty when the plan must be accepted; the refused member is then not compared.
    std::optional<Reason> refusal;
    FileKind refused;
    // Not compared for NothingSelected and NothingSent.
    std::vector<FileKind> sent;
    std::vector<FileKind> leftOut;
};

// Keeps the order of the planned files, so a comparison of the result also checks the order of
// sending.
std::vector<FileKind> Kinds(const std::vector<flow::PlannedFile> &files)
{
    std::vector<FileKind> kinds;
    for (const auto &file : files) {
        kinds.push_back(file.kind);
    }
    return kinds;
}

TEST(CommandPlan, OverrideRulesGiveAPlanOrARefusal)
{
    // 310 characters in all. Coming from the settings it must be refused as cut; when a firmware
    // file is named on the command line the same settings are accepted, since the long name is no
    // longer used.
    const std::string longName = "/srv/" + std::string(300, 'f') + ".firm";
    // clang-format off
    const Case cases[] = {
        {"settings' firmware", "2", "0", "1", {}, {}, "fw.firm", {}, FileKind::None, {FileKind::Firmware}, {}},
        {"nothing selected", "2", "0", "0", {}, {}, "fw.firm", Reason::NothingSelected, FileKind::None, {}, {}},
        {"named boot alone", "2", "0", "1", "/n/boot.bin", {}, "fw.firm", {}, FileKind::None, {FileKind::Boot}, {}},
        {"named firmware past Num", "1", "0", "0", {}, "/n/fw.firm", "fw.firm", Reason::NamedLeftOut,
         FileKind::Firmware, {}, {}},
        {"Num leaves one of two", "1", "1", "1", {}, {}, "fw.firm", {}, FileKind::None, {FileKind::Boot},
         {FileKind::Firmware}},
        {"Num leaves the only one", "1", "0", "1", {}, {}, "fw.firm", Reason::NothingSent, FileKind::Firmware, {}, {}},
        {"cut name", "2", "0", "1", {}, {}, longName, Reason::NameCut, FileKind::Firmware, {FileKind::Firmware}, {}},
        {"cut name, named instead", "2", "0", "1", {}, "/n/fw.firm", longName, {}, FileKind::None,
         {FileKind::Firmware}, {}},
    };
    // clang-format on
    const testsupport::TempFolder folder;
    const std::string ini = (folder.path() / "line.ini").string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is written again for each case. FileName1 is the same in each, so the rows
        // vary only Num, the two checks and FileName2.
        testsupport::WriteFile(ini, std::string("[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                                                "[Title]\nModel=KX740\n[TargetNum]\nNum=") +
                                        c.num +
                                        "\n[mode]\nType=1\n[SourceName]\nFileName1=boot.bin\nFileName2=" + c.fileName2 +
                                        "\n[CheckData]\ncheck1=" + c.check1 + "\ncheck2=" + c.check2 + "\n");
        settings::Settings s;
        const std::string programPath = (folder.path() / "Tidewell").string();
        ASSERT_EQ(s.Load(ini, programPath), settings::LoadResult::Loaded);
        flow::PlanOverrides overrides;
        // An empty optional leaves the choice to the settings. Once a file is named, their checks
        // no longer select anything: "named boot alone" has check2=1 and still sends only the boot
        // file.
        overrides.bootFile = c.boot;
        overrides.firmwareFile = c.firm;
        const flow::CommandPlan planned = flow::PlanWithOverrides(s, programPath, overrides);
        // Has to stop the test on a mismatch, because the refusal is dereferenced below whenever
        // the case expects one.
        ASSERT_EQ(planned.refusal.has_value(), c.refusal.has_value());
        if (c.refusal) {
            EXPECT_EQ(planned.refusal->reason, *c.refusal);
            EXPECT_EQ(planned.refusal->file, c.refused);
        }
        // An empty optional equals no reason, so accepted cases are compared here too. So is
        // NameCut, whose plan still lists the firmware.
        if (c.refusal != Reason::NothingSelected && c.refusal != Reason::NothingSent) {
            EXPECT_EQ(Kinds(planned.files), c.sent);
        }
        EXPECT_EQ(planned.leftOut, c.leftOut);
        // These two hold for refused plans as well as accepted ones.
        EXPECT_TRUE(planned.plan.unattended);
        EXPECT_EQ(planned.plan.saveTo, nullptr);
        if (c.boot) {
            EXPECT_EQ(planned.plan.bootFile, *c.boot);
        }
        if (c.firm) {
            EXPECT_EQ(planned.plan.firmwareFile, *c.firm);
        }
    }
}

TEST(CommandPlan, ResetWaitsTheSettingsTimeUnlessNamed)
{
    const testsupport::TempFolder folder;
    const std::string ini = (folder.path() / "line.ini").string();
    testsupport::WriteFile(ini, "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n[mode]\nType=1\n"
                                "[DownLoadMode]\nConfirmSeconds=45\n[SourceName]\nFileName2=fw.firm\n"
                                "[CheckData]\ncheck1=0\ncheck2=1\n");
    settings::Settings s;
    const std::string programPath = (folder.path() / "Tidewell").string();
    ASSERT_EQ(s.Load(ini, programPath), settings::LoadResult::Loaded);
    flow::PlanOverrides overrides;
    EXPECT_FALSE(flow::PlanWithOverrides(s, programPath, overrides).plan.reset);
    overrides.reset = true;
    const flow::CommandPlan reset = flow::PlanWithOverrides(s, programPath, overrides);
    EXPECT_TRUE(reset.plan.reset);
    // No time has been named yet, so ConfirmSeconds=45 from the settings applies.
    EXPECT_EQ(reset.plan.confirmWithin, std::chrono::seconds(45));
    // The reset set above stays on in the same overrides; only the time changes, and the named 3
    // seconds win over the 45 in the file.
    overrides.confirmWithin = std::chrono::seconds(3);
    EXPECT_EQ(flow::PlanWithOverrides(s, programPath, overrides).plan.confirmWithin, std::chrono::seconds(3));
}

}  // namespace
