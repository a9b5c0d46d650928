/*
 * Builds a complete instrument inside the test process and opens a connection to it. The
 * SimSession constructor sets the environment, parses the options, fills the storage, starts a
 * server thread and connects, in that order. stop() ends and joins that thread, after which flash
 * and storage can be read without a race. The environment variables belong to the whole process,
 * so a later session replaces the values of an earlier one.
 */
#include "tests/romfeed/sim_session.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "link/meterio.h"
#include "sim/options.h"
#include "sim/storage.h"
#include "sim/trace.h"

namespace romfeed_test {

// Starts out non-empty, so a program whose main() does not assign the result of entering a network
// skips the LAN suites. As a local static it is ready whenever it is first asked for.
std::string &NetworkProblem()
{
    static std::string problem = "the test program did not enter a private network";
    return problem;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "romfeed-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string &name, const std::vector<std::uint8_t> &bytes) const
{
    const std::filesystem::path file = path_ / name;
    // The name may contain folders, as in "fw/new.BIN".
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open shows up here too, because it leaves the stream in a failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

SimSession::SimSession(const std::vector<std::string> &options, const Files &files, const std::string &transport)
{
    const std::filesystem::path simDir = dir_.path() / "sim";
    trace_path_ = dir_.path() / "trace.txt";
    ::setenv("METERIO_SIM_DIR", simDir.c_str(), 1);
    ::setenv("METERIO_LAN_LOCK_DIR", (dir_.path() / "locks").c_str(), 1);
    ::setenv("METERIO_TRANSPORTS", transport.c_str(), 1);

    // The parser expects a program name first. The other pointers refer to the caller's strings,
    // which outlive the call.
    std::vector<const char *> argv{"instrument-sim"};
    for (const std::string &option : options) {
        argv.push_back(option.c_str());
    }
    auto parsed = sim::parse_options(static_cast<int>(argv.size()), argv.data());
    if (auto *why = std::get_if<std::string>(&parsed)) {
        throw std::runtime_error("simulator options: " + *why);
    }
    auto &programOptions = std::get<sim::ProgramOptions>(parsed);
    serial_ = programOptions.instrument.identity.serial;
    instrument_ = std::make_unique<sim::Instrument>(programOptions.instrument, sim::make_memory_storage());
    instrument_->faults() = programOptions.faults;
    // Stored before the server thread exists, so no lock is needed.
    for (const auto &[name, bytes] : files) {
        instrument_->storage().write(name, bytes);
    }
    trace_ = std::make_unique<sim::Trace>(trace_path_);
    if (transport == "sim") {
        sim::ServerConfig config;
        config.dir = simDir;
        server_ = std::make_unique<sim::Server>(*instrument_, config, trace_.get());
        // Listening starts before the thread and before connect(), so the connection finds an open
        // socket.
        server_->listen();
        address_ = "sim:" + serial_;
        thread_ = std::thread([this] { server_->run(); });
    } else {
        // The standard ports, as a VXI-11 resource name has no port: the
        // link asks the portmapper on 111. Only inside the test's own
        // network (NetworkProblem()).
        sim::lan::LanConfig config;
        config.address = "127.0.0.2";
        lan_server_ = std::make_unique<sim::lan::LanServer>(*instrument_, config, trace_.get());
        lan_server_->listen();
        // Every transport name other than "sim" and "socket" ends up as VXI-11.
        address_ = transport == "socket" ? "TCPIP::127.0.0.2::5025::SOCKET" : "TCPIP::127.0.0.2::INSTR";
        wire_ = MIO_WIRE_LAN;
        ::setenv("METERIO_LAN_HOSTS", address_.c_str(), 1);
        thread_ = std::thread([this] { lan_server_->run(); });
    }
    // A failed connection does not throw; id() is then -1.
    id_ = connect();
}

SimSession::~SimSession()
{
    // Closed while the server still runs. Connections from further connect() calls are not closed
    // here and stay with the caller.
    if (id_ >= 0) {
        MioFinish(id_);
    }
    stop();
}

std::int32_t SimSession::connect() const
{
    std::int32_t id = -1;
    if (MioInitialize(wire_, address_.c_str(), &id) != MIO_OK) {
        return -1;
    }
    return id;
}

void SimSession::stop()
{
    // A joined thread is no longer joinable, which makes a second call do nothing.
    if (thread_.joinable()) {
        if (server_) {
            server_->request_stop();
        } else {
            lan_server_->request_stop();
        }
        thread_.join();
    }
}

std::vector<std::uint8_t> SimSession::flash(std::uint64_t offset, std::uint64_t length) const
{
    const auto all = instrument_->flash();
    // The range must lie inside the flash. The bytes are copied, so the result outlives the
    // session.
    const auto part = all.subspan(offset, length);
    return {part.begin(), part.end()};
}

std::vector<std::string> SimSession::storage_names() const
{
    std::vector<std::string> names;
    for (const sim::StoredFile &file : instrument_->storage().list()) {
        names.push_back(file.name);
    }
    return names;
}

std::vector<std::uint8_t> SimSession::stored(const std::string &name) const
{
    std::vector<std::uint8_t> data;
    instrument_->storage().read(name, data);
    return data;
}

}  // namespace romfeed_test
