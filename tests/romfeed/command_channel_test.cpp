// The status query and the set-up command over the real link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/meterio.h"
#include "romfeed/command_channel.h"
#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"

namespace romfeed_test {
namespace {

using romfeed::QueryErrorStatus;
using romfeed::ReplyBuffer;

// Checks the two link-level steps that a transfer is built on, against a simulated instrument
// started with options that provoke a given reply. QueryErrorStatus is run from a table: its
// result is a number, and the reply text is left in the caller's buffer for use in messages.
// PrepareTransfer sends the set-up command, relies on such a status reply, and then either signals
// progress or shows a message box.
struct StatusCase {
    const char *name;
    std::vector<std::string> options;
    // Uses id 1000 in place of the session's own, so that the send itself fails.
    bool badId;
    const char *before;  // a command sent first, or null
    // Either the number at the start of the instrument's reply or, when the link fails, the link's
    // own status.
    std::int32_t result;
    std::string text;  // what the buffer holds afterwards
};

class QueryErrorStatusCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(QueryErrorStatusCases, ResultAndReplyText)
{
    const StatusCase &c = GetParam();
    SimSession session(c.options);
    if (c.before != nullptr) {
        // The status is not read here, so the error this command causes is still waiting for the
        // query below.
        ASSERT_EQ(MioSend(session.id(), c.before), MIO_OK);
    }
    ReplyBuffer reply;
    // Filled with non-zero bytes, so that a part of the buffer left unwritten shows up in the loop
    // below.
    reply.fill('x');
    EXPECT_EQ(QueryErrorStatus(c.badId ? 1000 : session.id(), reply), c.result);
    EXPECT_EQ(std::string(reply.data()), c.text);
    // Everything after the text is zero.
    const std::size_t end = std::string(reply.data()).size();
    for (std::size_t i = end; i < reply.size(); ++i) {
        ASSERT_EQ(reply[i], '\0') << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, QueryErrorStatusCases,
    ::testing::Values(StatusCase{"NoErrorLineFeedRemoved", {}, false, nullptr, 0, "0,\"No error\""},
                      StatusCase{"ErrorNumberAndWholeReply",
                                 {},
                                 false,
                                 ":NO:SUCH:COMMAND",
                                 -113,
                                 "-113,\"Undefined header;:NO:SUCH:COMMAND\""},
                      StatusCase{"OnlyTheLineFeedRemoved", {"--crlf"}, false, nullptr, 0, "0,\"No error\"\r"},
                      StatusCase{"SendFailureLine", {}, true, nullptr, MIO_ERR_UNKNOWN_ID, "6;MioSend Error\n"},
                      StatusCase{"ReceiveFailureLine",
                                 {"--break-at", "STATUS:ERROR?"},
                                 false,
                                 nullptr,
                                 MIO_ERR_DISCONNECTED,
                                 "9;MioReceive Error\n"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(QueryErrorStatus, SmallBufferStaysText)
{
    SimSession session;
    // Room for four characters and the closing zero, which must be there for the text to be read
    // as a string.
    std::array<char, 5> reply;
    reply.fill('x');
    // The number is still found although the text kept for the caller is cut short.
    EXPECT_EQ(QueryErrorStatus(session.id(), reply), 0);
    EXPECT_EQ(std::string(reply.data()), "0,\"N");
}

TEST(PrepareTransfer, SendsTheSetUpAndSignalsFifty)
{
    SimSession session;
    ProgressRecorder progress(false);
    MessageCapture boxes;
    EXPECT_EQ(romfeed::PrepareTransfer(session.id(), progress.window()), 0);
    EXPECT_EQ(progress.notices(), std::vector<Notice>{N(PROGRESS_PREPARE, 50)});
    // Without a window the command still succeeds; there is just nobody to signal.
    EXPECT_EQ(romfeed::PrepareTransfer(session.id(), nullptr), 0);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST(PrepareTransfer, InstrumentInNormalModeIsRefused)
{
    SimSession session({"--normal-mode"});
    ProgressRecorder progress(false);
    MessageCapture boxes;
    EXPECT_EQ(romfeed::PrepareTransfer(session.id(), progress.window()), -2);
    // The notice with 50 belongs to a preparation the instrument accepted, so a refused one sends
    // none.
    EXPECT_TRUE(progress.notices().empty());
    ASSERT_EQ(boxes.texts().size(), 1u);
    // The instrument answers with the positive number 1 here, so a status other than 0 is refused,
    // not just a negative one.
    EXPECT_EQ(boxes.texts()[0], "Forwarding preparation: Command execution error. comd=" + std::string(kPrepare) +
                                    " msg=1,\"Not in update mode\"");
}

}  // namespace
}  // namespace romfeed_test
