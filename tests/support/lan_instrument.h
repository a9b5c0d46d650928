// instrument-sim --lan ADDRESS as a child of the test, for tests that run in
// a private network (private_network.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_program.h"

namespace testsupport {

class LanInstrument {
public:
    // Starts it with the extra options and waits until it listens. Throws
    // std::runtime_error when it does not start.
    explicit LanInstrument(std::string address, std::vector<std::string> extra = {});
    const std::string &address() const { return address_; }
    // The port after `what` in "listening on ADDRESS vxi11 N socket N ...".
    std::string port(const std::string &what) const;
    // SIGTERM; its exit status.
    int stop();

private:
    std::string address_;
    std::unique_ptr<ChildProgram> program_;
};

}  // namespace testsupport
