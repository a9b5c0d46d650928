/*
 * Starts the simulator as a child process, holds construction until its first newline is out, and
 * later picks port numbers from that captured output.
 */
#include "lan_instrument.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace testsupport {

using namespace std::chrono_literals;

LanInstrument::LanInstrument(std::string address, std::vector<std::string> extra) : address_(std::move(address))
{
    std::vector<std::string> args{INSTRUMENT_SIM_PATH, "--lan", address_};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<ChildProgram>(args);
    if (!program_->WaitForOutputText("\n", 10s))
        throw std::runtime_error("instrument-sim did not start: " + program_->err());
}

std::string LanInstrument::port(const std::string &what) const
{
    // Scans word by word: in "vxi11 1024 socket 5025", asking for "socket" gives "5025". The
    // result is empty when the label is missing or is the last word.
    std::istringstream in(program_->out());
    for (std::string word; in >> word;) {
        if (word == what && in >> word)
            return word;
    }
    return {};
}

int LanInstrument::stop()
{
    program_->Signal(SIGTERM);
    return program_->Finish(10s).status;
}

}  // namespace testsupport
