// The real instrument-sim program as a child of a test: started in a private
// folder (or a shared one), stopped or killed by the test, never outliving it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class SimInstrument {
public:
    // Starts instrument-sim in a fresh private temporary folder (or in `dir`
    // when given, so that several instruments share one folder) with
    // --flash-out, --storage-out and --trace into that folder plus
    // `extra_args`, and waits until it listens. Sets METERIO_SIM_DIR to the
    // folder and METERIO_TRANSPORTS=sim in this process's environment,
    // unless `extra_args` put it on the network (--lan).
    // Throws std::runtime_error when it does not start. The program ends
    // when the thread that started it ends (or the whole test process).
    explicit SimInstrument(std::vector<std::string> extra_args = {}, std::string serial = "SIMTEST01",
                           std::filesystem::path dir = {});
    virtual ~SimInstrument();  // stops it if running, removes a private folder
    SimInstrument(const SimInstrument &) = delete;
    SimInstrument &operator=(const SimInstrument &) = delete;

    const std::filesystem::path &dir() const { return dir_; }
    const std::string &serial() const { return serial_; }
    std::string address() const { return "sim:" + serial_; }
    std::filesystem::path socket_path() const { return dir_ / (serial_ + ".sock"); }
    bool running() const { return pid_ > 0; }

    // SIGTERM and wait: the socket is gone and the files are written.
    // Returns the exit status (-1 when it had to be killed).
    int stop();
    // SIGKILL: the peer vanishes without cleanup (the socket file stays).
    void kill();
    // Waits for it to end by itself; its exit status, or -1 when it was
    // still running after `patience` (it is killed then).
    int wait_for_end(std::chrono::milliseconds patience);
    // Ends its standard input (as when the starting program goes away) and
    // waits: it unplugs itself like on stop(). Returns the exit status.
    int close_input();

    // The flash contents file, after stop().
    std::vector<std::uint8_t> flash() const;
    // Storage files as written: --storage-dir when given, else (after stop())
    // the --storage-out folder.
    std::filesystem::path storage_dir() const;
    // The trace file's contents so far.
    std::string trace() const;
    // Everything the program wrote to standard error so far.
    std::string errors() const;
    // What it printed on standard output while starting ("listening on ...").
    const std::string &listening() const { return listening_; }

private:
    std::string file_name(const char *what) const;

    std::filesystem::path dir_;
    std::string serial_;
    bool private_dir_ = false;
    std::filesystem::path storage_dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string listening_;
};

// instrument-sim on the network at `ip` (a 127.0.0.x address inside
// EnterPrivateNetwork()'s namespace, where it takes the standard ports),
// with SimInstrument's files. The link's environment is left to the test.
class LanInstrument : public SimInstrument {
public:
    // The simulator's own default serial number unless told otherwise.
    explicit LanInstrument(std::string ip, std::vector<std::string> extra_args = {}, std::string serial = "KX7400112");

    const std::string &ip() const { return ip_; }
    // Its resource name for a LAN transport of the link: "socket" or "vxi11".
    std::string resource(const std::string &transport) const;
    // Its address in search records: "<transport>:<serial>".
    std::string record(const std::string &transport) const { return transport + ":" + serial(); }
    // The port after `what` in its line "listening on ADDRESS vxi11 N socket N ...".
    std::string port(const std::string &what) const;
    // How many connections it accepted so far, by its trace.
    int connections() const;

private:
    std::string ip_;
};

// Returns once every instrument whose start had begun runs its program. A
// start forks this process, and until the child's exec it holds copies of
// all descriptors open at the fork: a connection finished meanwhile keeps
// its instrument lock in that copy. Call between finishing a connection and
// opening the same instrument again while other threads start instruments.
void WaitForInstrumentStarts();

}  // namespace testsupport
