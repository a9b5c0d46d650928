// The sim library's server in the test's own process: the way tests of the
// other parts run an instrument they configure directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "frame_client.h"
#include "meterio/sim_protocol.h"
#include "sim/server.h"
#include "tests/support/temp_folder.h"

namespace {

namespace proto = meterio::simproto;

// Runs a real server on a socket in a temporary folder, with an instrument kept in memory, and
// checks it from the same process. A full run goes in a fixed order: listen on the test's thread,
// run on a second thread, talk through a frame client, then request the stop and join. The other
// tests stop at listen, which has to throw when the serial number or the file already under the
// socket's name rules the socket out.
class InProcess : public ::testing::Test {
protected:
    InProcess() {
        config_.flash_size = 4096;
        config_.identity.serial = "INPROC1";
    }
    // Declared before dir_, which is a reference into it.
    testsupport::TempFolder folder_;
    const std::filesystem::path &dir_ = folder_.path();
    sim::InstrumentConfig config_;
};

TEST_F(InProcess, ServesUntilStoppedFromAnotherThreadThenRemovesTheSocket) {
    sim::Instrument instrument(config_, sim::make_memory_storage());
    sim::ServerConfig server_config;
    server_config.dir = dir_ / "sim";  // created on demand
    server_config.max_message = 1024;
    sim::Server server(instrument, server_config);
    // Listening before the thread starts means the socket is there when the client connects.
    server.listen();
    EXPECT_EQ(server.socket_path(), dir_ / "sim" / "INPROC1.sock");
    EXPECT_EQ(std::filesystem::status(dir_ / "sim").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::thread loop([&] { server.run(); });

    {
        simtest::FrameClient client(server.socket_path());
        EXPECT_EQ(client.query("*IDN?"), "KESTRALE,KX740,INPROC1,1.04\n");
        // Longer than the server takes: dropped whole, reported as an overrun.
        std::string big = ":FLASHROM:DIRECTWRITE:EXECUTE #42000" + std::string(2000, 'x');
        auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(big.data()), big.size());
        // The message is 2036 bytes: 36 of command and block header, then 2000 of data. The first
        // 1000 fit the limit of 1024; the second frame passes it.
        client.send_frame(bytes.first(1000), 0);
        client.send_frame(bytes.subspan(1000), proto::kEndOfMessage);
        EXPECT_EQ(client.query("STATUS:ERROR?").substr(0, 5), "-363,");
        // One overrun for the whole message, not one per frame, and the connection still answers.
        EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    }
    server.request_stop();
    // After the join no other thread touches the instrument, so its flash can be read directly.
    loop.join();
    EXPECT_FALSE(std::filesystem::exists(server.socket_path()));
    EXPECT_EQ(instrument.flash()[0], 0xFF);
}

TEST_F(InProcess, RefusesSerialNumbersThatCannotNameASocket) {
    for (const char *serial : {"", "a/b", "a b", ".hidden", "a:b", "a\\b", "tab\t"}) {
        EXPECT_FALSE(sim::valid_serial(serial)) << serial;
    }
    EXPECT_TRUE(sim::valid_serial("KX7400112"));
    // The constructor accepts this serial; the refusal comes from listen().
    config_.identity.serial = "../escape";
    sim::Instrument instrument(config_, sim::make_memory_storage());
    sim::ServerConfig server_config;
    server_config.dir = dir_;
    sim::Server server(instrument, server_config);
    EXPECT_THROW(server.listen(), std::runtime_error);
}

TEST_F(InProcess, ANonSocketUnderTheNameIsLeftAlone) {
    // The stream below would not create a missing folder.
    std::filesystem::create_directories(dir_);
    { std::ofstream(dir_ / "INPROC1.sock") << "user data"; }
    sim::Instrument instrument(config_, sim::make_memory_storage());
    sim::ServerConfig server_config;
    server_config.dir = dir_;
    sim::Server server(instrument, server_config);
    EXPECT_THROW(server.listen(), std::runtime_error);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "INPROC1.sock"), 9u);
}

}  // namespace
