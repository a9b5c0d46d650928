// FlashWrite: the instrument writes a stored file into its flash itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// Runs FlashWrite against a simulated instrument and checks its return value, the message boxes
// and the commands that arrived. The file name is sent first and the execute command second; an
// error reported for the name ends the sequence there.
TEST(FlashWrite, NamesTheStoredFileAndStartsTheWrite)
{
    const auto data = Pattern(5000, 11);
    SimSession session({"--flash-write-offset", "0x40000"}, {{"fw/main.bin", data}});
    MessageCapture boxes;

    EXPECT_EQ(FlashWrite(session.id(), "fw/main.bin"), 0);
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    EXPECT_EQ(ReceivedCommands(session),
              (std::vector<std::string>{":FLASh:WRITe:NAME \"fw/main.bin\"", ":FLASh:WRITe:EXECute"}));
    // FlashWrite is given only the name; the offset 0x40000 comes from the simulator's own start
    // option.
    EXPECT_EQ(session.flash(0x40000, data.size()), data);
}

TEST(FlashWrite, ErrorAfterTheNameNeverStartsTheWrite)
{
    // The instrument's -256 shows up in the box text, while FlashWrite returns its own code, -29.
    SimSession session({"--error-at", ":FLASh:WRITe:NAME=-256"}, {{"fw/main.bin", Pattern(10)}});
    MessageCapture boxes;

    EXPECT_EQ(FlashWrite(session.id(), "fw/main.bin"), -29);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Command execution error : :FLASh:WRITe:NAME "
                                                      "-256,\"File name not found\""});
    session.stop();
    EXPECT_EQ(ReceivedCommands(session), std::vector<std::string>{":FLASh:WRITe:NAME \"fw/main.bin\""});
}

}  // namespace
}  // namespace romfeed_test
