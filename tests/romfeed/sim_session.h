// A simulated instrument served in this process over its real socket, with a
// meterio connection to it, and the message boxes the library shows.
// Faults are given as instrument-sim's command-line options. The instrument's
// flash and storage are looked at only after stop(), when its thread is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "link/meterio.h"
#include "sim/instrument.h"
#include "sim/lan/lan_server.h"
#include "sim/server.h"
#include "tests/support/message_capture.h"
#include "tests/support/sample_bytes.h"

namespace romfeed_test {

using testsupport::MessageCapture;

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // Writes a file of these bytes and returns its path.
    std::filesystem::path write(const std::string &name, const std::vector<std::uint8_t> &bytes) const;

private:
    std::filesystem::path path_;
};

// The link's transports the download and export run through: "sim" (the
// simulator's UNIX socket), "socket" (raw SCPI on TCP) and "vxi11", both at
// 127.0.0.2 on their standard ports inside the test's private network.
inline const std::vector<std::string> kLinkTransports = {"sim", "socket", "vxi11"};

// Why the test program has no private network ("" when it has): set by a
// main() that enters one; until then the network transports are skipped.
std::string &NetworkProblem();

// A suite run once for each of kLinkTransports.
class OnEachTransport : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (transport() != "sim" && !NetworkProblem().empty())
            GTEST_SKIP() << "no private network: " << NetworkProblem();
    }
    const std::string &transport() const { return GetParam(); }
};

#define ROMFEED_ON_EACH_TRANSPORT(Suite)                                                                               \
    INSTANTIATE_TEST_SUITE_P(Transports, Suite, ::testing::ValuesIn(::romfeed_test::kLinkTransports),                  \
                             [](const auto &param_info) { return param_info.param; })

class SimSession {
public:
    using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
    // options: instrument-sim's command line without the program name;
    // files: what the storage holds at start; transport: one of
    // kLinkTransports.
    explicit SimSession(const std::vector<std::string> &options = {}, const Files &files = {},
                        const std::string &transport = "sim");
    ~SimSession();
    SimSession(const SimSession &) = delete;
    SimSession &operator=(const SimSession &) = delete;

    // The connection opened at start (-1 when it could not be opened).
    std::int32_t id() const { return id_; }
    // A further connection to the same instrument.
    std::int32_t connect() const;

    // Stops serving: every connection sees the instrument go away. Safe to
    // call twice and from a progress handler on the test's thread.
    void stop();
    bool stopped() const { return !thread_.joinable(); }

    // After stop().
    const sim::Instrument &instrument() const { return *instrument_; }
    std::vector<std::uint8_t> flash(std::uint64_t offset, std::uint64_t length) const;
    std::vector<std::string> storage_names() const;
    std::vector<std::uint8_t> stored(const std::string &name) const;

    const std::filesystem::path &folder() const { return dir_.path(); }
    const std::filesystem::path &trace_path() const { return trace_path_; }

private:
    TempDir dir_;
    std::filesystem::path trace_path_;
    std::string serial_;
    std::unique_ptr<sim::Instrument> instrument_;
    std::unique_ptr<sim::Trace> trace_;
    std::unique_ptr<sim::Server> server_;
    std::unique_ptr<sim::lan::LanServer> lan_server_;
    std::string address_;  // what MioInitialize opens
    std::int32_t wire_ = MIO_WIRE_USB;
    std::thread thread_;
    std::int32_t id_ = -1;
};

// Bytes 0..n-1 of a repeating pattern that no shift or fill reproduces.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 1)
{
    return testsupport::SampleBytes(n, seed);
}

// The set-up command every export sends first.
inline constexpr const char *kPrepare =
    "*CLS;:COMMunicate:HEADer 0;:COMMunicate:VERBose 1;:STATus:QENable 1;:STATus:QMESsage 1;*SRE 0";

}  // namespace romfeed_test
