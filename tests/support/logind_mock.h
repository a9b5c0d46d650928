// A private system bus for one test (dbus-daemon on a socket in a temporary
// folder) with, when asked, the logind stand-in on it (logind_mock_service.c).
// While it exists, DBUS_SYSTEM_BUS_ADDRESS points this process and the
// programs it starts at that bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_program.h"
#include "scoped_environment.h"
#include "temp_folder.h"

namespace testsupport {

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
};

class PrivateSystemBus {
public:
    // Throws std::runtime_error when the bus or the stand-in does not start.
    explicit PrivateSystemBus(bool withLogind = true);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    const std::string &Address() const { return address_; }

    // The locks logind holds now (ListInhibitors). Throws when it cannot ask.
    std::vector<Inhibitor> Inhibitors() const;

private:
    TempFolder folder_;
    std::unique_ptr<ChildProgram> daemon_;
    std::unique_ptr<ChildProgram> logind_;
    std::string address_;
    ScopedEnvironment environment_;
};

}  // namespace testsupport
