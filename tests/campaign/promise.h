// What every run of a fault campaign promises the user, whichever way the
// instrument is attached: a result of 0 means the instrument holds exactly
// the file; any other result has shown exactly one message, the failing
// step's own; afterwards a new connection works. The runners (the socket one
// here, the USB one in the virtual machine) carry a plan out and hand what
// they saw to these checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plan.h"
#include "tests/support/message_capture.h"

namespace campaign {

using Bytes = std::vector<std::uint8_t>;

using Box = testsupport::ShownBox;

// Captures the message boxes shown on the calling thread (each worker of a
// campaign has its own).
using testsupport::MessageCapture;

// Whether a message carries the link's time-out error.
bool ShowsTimeOut(const std::string &text);

void WriteBytes(const std::filesystem::path &path, const Bytes &bytes);
Bytes ReadBytes(const std::filesystem::path &path);
// Stored files by name, relative to `folder`; names starting with "." (the
// instrument's temporary files) are left out.
std::map<std::string, Bytes> StoredFiles(const std::filesystem::path &folder);

// A run's files under its work folder.
struct RunFiles {
    std::filesystem::path local_file;  // what the export sends (empty for FlashWrite)
    std::filesystem::path storage;     // the instrument's storage folder
    std::filesystem::path flash_file;  // the instrument's flash (--flash-file)
};

// Empties `work` and lays out the local file and the instrument's storage
// for the run.
RunFiles PrepareFiles(const RunPlan &plan, const std::filesystem::path &work);

// Calls the plan's export on connection `id`.
std::int32_t CallExport(std::int32_t id, const RunPlan &plan, const std::filesystem::path &local_file);

// Messages: none after success, exactly one, the step's own, otherwise.
void CheckMessages(const RunPlan &plan, std::int32_t result, const std::vector<Box> &boxes,
                   std::vector<std::string> &violations);

// Opens a new connection to `address` and asks for the identity, which
// names `serial`. Empty when it worked, else what went wrong.
std::string NewConnectionWorks(const std::string &address, const std::string &serial,
                               std::chrono::milliseconds reply_delay);

// What a run's faults allow the instrument to hold besides the rules.
struct HoldingsLeeway {
    // An offset command may have been swallowed, so a block may have landed
    // where the last one ended.
    bool refused_offset = false;
    // The instrument died, as on a power cut: a flash write it was doing
    // may stop part way, like any flash losing power.
    bool killed = false;
};

// What the instrument holds after the run, against the plan and its result.
void CheckHoldings(const RunPlan &plan, std::int32_t result, const Bytes &flash,
                   const std::map<std::string, Bytes> &stored, HoldingsLeeway leeway,
                   std::vector<std::string> &violations);

}  // namespace campaign
