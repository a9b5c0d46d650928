// instrument-sim as the others start it: through the test fixture, over its
// socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "frame_client.h"
#include "meterio/sim_protocol.h"
#include "sim_process.h"

namespace {

namespace proto = meterio::simproto;
using testsupport::SimInstrument;

TEST(Program, AnswersIdentityAndStatusAndLeavesWhenStopped) {
    SimInstrument sim({}, "PROG01");
    EXPECT_EQ(sim.address(), "sim:PROG01");
    EXPECT_EQ(std::getenv("METERIO_SIM_DIR"), sim.dir().string());
    ASSERT_TRUE(std::filesystem::exists(sim.socket_path()));
    simtest::FrameClient client(sim.socket_path());
    EXPECT_EQ(client.query("*IDN?"), "KESTRALE,KX740,PROG01,1.04\n");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(sim.socket_path()));
    EXPECT_TRUE(client.closed_by_peer());
}

}  // namespace
