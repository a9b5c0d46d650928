// mio-session, the README's run command, against the simulated instrument.
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// A status of -1 means there was no exit code to read: the shell never started, or it ended in
// some way other than a normal exit.
struct Run {
    int status = -1;
    std::string output;  // standard output and standard error
};

// The shell splits `arguments` into words, so nothing here quotes them. The redirection folds
// standard error into the one pipe, and tests can look for messages without knowing which stream
// carried them.
Run run_session(const std::string &arguments) {
    Run run;
    const std::string command = std::string(MIO_SESSION_PATH) + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    std::size_t n;
    // Read to the end before pclose: closing early could kill a program that is still writing and
    // change its status.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so it has to be unpacked before a test can
    // compare it with 1 or 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(SessionProgram, ListsOpensAndQueriesTheInstrument) {
    testsupport::SimInstrument sim({}, "SIM0042");
    const auto run = run_session("");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("SIM0042 (sim:SIM0042)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("*IDN? -> KESTRALE,KX740,SIM0042,1.04\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("STATUS:ERROR? -> 0,\"No error\"\n"), std::string::npos) << run.output;
}

TEST(SessionProgram, FailsClearlyWithoutTheInstrument) {
    testsupport::SimInstrument sim({}, "SIM0042");
    // SIM0042 is still running here, so this failure is about the serial number asked for, not
    // about finding no instrument at all.
    const auto missing = run_session("--serial SIM0043");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot open usb:SIM0043: no such instrument"), std::string::npos) << missing.output;
    sim.stop();
    const auto none = run_session("");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("no instrument found"), std::string::npos) << none.output;
    // A bad option has its own exit code, 2, apart from the 1 for a missing instrument.
    EXPECT_EQ(run_session("--bogus").status, 2);
}

// Another user could plant an instrument in a folder open to others: the
// library leaves it out and says why, once.
TEST(SessionProgram, SaysWhyASimulatorFolderIsIgnored) {
    testsupport::SimInstrument sim({}, "SIM0042");
    std::filesystem::permissions(sim.dir(), std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    const auto run = run_session("");
    EXPECT_EQ(run.status, 1);
    const std::string said = sim.dir().string() + " is not private: others may write into it";
    const auto first = run.output.find(said);
    EXPECT_NE(first, std::string::npos) << run.output;
    // Searching from one past the first match finds a repeat. If there was no match, npos + 1
    // wraps to 0 and this passes, so the check above is the one that fails.
    EXPECT_EQ(run.output.find(said, first + 1), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("no instrument found"), std::string::npos) << run.output;
    // With only the group's write bit taken away again, the same running instrument is found, so
    // that bit alone caused the refusal.
    std::filesystem::permissions(sim.dir(), std::filesystem::perms::group_write, std::filesystem::perm_options::remove);
    EXPECT_EQ(run_session("").status, 0);
}

}  // namespace
