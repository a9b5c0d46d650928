// Carries out one planned run against a real instrument-sim process and
// checks the promise to the user: a result of 0 means the instrument holds
// exactly the file; any other result has shown exactly one message; no run
// waits past the time-out; afterwards a new connection works.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plan.h"
#include "promise.h"

namespace campaign {

struct RunReport {
    std::int32_t result = 0;
    std::chrono::milliseconds elapsed{0};  // of the export call
    bool killed = false;                   // the kill came before the export returned
    std::vector<std::string> messages;     // the texts shown
    std::vector<std::string> violations;   // empty: the run kept every promise
    std::string trace;                     // the instrument's trace, for a failing run
};

// One worker's instrument: its serial number and folders. Runs one plan at a
// time on the thread that made it.
class Runner {
public:
    Runner(std::filesystem::path sim_dir, std::filesystem::path work, std::string serial);
    RunReport Run(const RunPlan &plan);

private:
    std::filesystem::path sim_dir_;
    std::filesystem::path work_;
    std::string serial_;
};

}  // namespace campaign
