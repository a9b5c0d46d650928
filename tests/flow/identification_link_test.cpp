// ConnectAndIdentify against the simulated instrument: the texts and labels
// of each failure, the connection left open or closed, the identity fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "flow/identification.h"
#include "link/meterio.h"
#include "sim_process.h"
#include "texts/link_advice.h"
#include "texts/wizard_strings.h"

namespace {

// Starts a simulated instrument with chosen faults, calls flow::ConnectAndIdentify with its serial
// number and checks both the outcome and the connection handed back by reference. Success leaves
// the connection open for the caller to close; the failures tested leave it at -1. IsOpen tells
// the two apart by sending a command, since a number other than -1 does not prove that the link
// still works. The outcome carries a text number and a link error, which the texts functions turn
// into labels and advice.
bool IsOpen(std::int32_t connection)
{
    return connection != -1 && MioSend(connection, "*CLS") == MIO_OK;
}

TEST(IdentificationLink, UpdateModeInstrumentShowsItsIdentity)
{
    testsupport::SimInstrument sim({"--maker", "ACME", "--model", "QX9-b", "--boot-version", "2.10"}, "SN0042");
    std::int32_t connection = -1;
    const flow::IdentifyOutcome outcome = flow::ConnectAndIdentify(sim.serial(), connection);
    ASSERT_TRUE(outcome.ok);
    // The order is maker, model, serial number, bootloader version. The fields hold bare values;
    // the labels are added by IdentityLines.
    EXPECT_EQ(outcome.fields, (std::array<std::string, 4>{"ACME", "QX9-b", "SN0042", "2.10"}));
    EXPECT_EQ(texts::IdentityLines(outcome),
              (std::array<std::string, 4>{"Manufacturer: ACME", "Model: QX9-b", "Serial No.: SN0042",
                                          "bootloader version : 2.10"}));
    EXPECT_EQ(outcome.modelLine, "Model: QX9-b");
    EXPECT_TRUE(IsOpen(connection));  // stays open for the update
    flow::CloseConnection(connection);
    // CloseConnection resets the caller's variable, so a closed number is not used again.
    EXPECT_EQ(connection, -1);
}

TEST(IdentificationLink, CarriageReturnStaysInTheLastField)
{
    testsupport::SimInstrument sim({"--crlf"});
    std::int32_t connection = -1;
    const flow::IdentifyOutcome outcome = flow::ConnectAndIdentify(sim.serial(), connection);
    ASSERT_TRUE(outcome.ok);
    // The reply's line feed is gone but the carriage return before it stays, and it lands in the
    // bootloader version because that field comes last.
    EXPECT_EQ(outcome.fields[3], "1.04\r");
    flow::CloseConnection(connection);
}

TEST(IdentificationLink, FailuresShowTheirTextAndCloseTheConnection)
{
    struct Case {
        std::vector<std::string> simArguments;
        std::uint32_t text;
        // Tells which query went wrong: Status for the first, STATUS:ERROR?, and Identity for
        // *IDN?, which follows it.
        flow::FailureLine line;
    } const cases[] = {
        {{"--normal-mode"}, texts::kTextNotUpdateMode, flow::FailureLine::Status},
        {{"--break-at", "STATUS:ERROR?"}, texts::kTextStatusCannotReceive, flow::FailureLine::Status},
        {{"--break-at", "*IDN?"}, texts::kTextIdentityCannotReceive, flow::FailureLine::Identity},
        // The instrument hangs up once it has answered the status query.
        {{"--hangup-after", "STATUS:ERROR?"}, texts::kTextIdentityCannotSend, flow::FailureLine::Identity},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.simArguments.front());
        // A new simulator for each case, as each fault is set by its start arguments.
        testsupport::SimInstrument sim(c.simArguments);
        std::int32_t connection = -1;
        const flow::IdentifyOutcome outcome = flow::ConnectAndIdentify(sim.serial(), connection);
        EXPECT_EQ(outcome.ok, c.text == 0);
        EXPECT_EQ(outcome.failureText, c.text);
        EXPECT_EQ(outcome.failureLine, c.line);
        if (c.text != 0) {
            EXPECT_EQ(connection, -1);
        }
        // After these failures the connection is already -1, so this also runs the close on a
        // connection that is not open.
        flow::CloseConnection(connection);
    }
}

TEST(IdentificationLink, InstrumentThatIsNotThereCannotBeConnected)
{
    testsupport::SimInstrument sim;  // a simulator folder with another instrument
    // An unknown, an empty and a malformed serial number must all end in the same failure.
    for (const char *serial : {"NOSUCH1", "", "bad serial"}) {
        // Starts at a value other than -1, so the check below shows that the call itself wrote -1.
        std::int32_t connection = 5;
        const flow::IdentifyOutcome outcome = flow::ConnectAndIdentify(serial, connection);
        EXPECT_FALSE(outcome.ok) << serial;
        EXPECT_EQ(outcome.failureText, texts::kTextCannotConnect) << serial;
        EXPECT_EQ(outcome.failureLine, flow::FailureLine::Status) << serial;
        EXPECT_EQ(connection, -1) << serial;
        EXPECT_EQ(outcome.modelLine, "") << serial;
        EXPECT_NE(outcome.linkError, MIO_OK) << serial;
        // There is a link error, but none that comes with advice for the user.
        EXPECT_EQ(texts::LinkAdvice(outcome.linkError), "") << serial;
    }
}

TEST(IdentificationLink, RefusedOpenKeepsTheLinkErrorForItsAdvice)
{
    testsupport::SimInstrument sim;
    // A folder others may write to could hold a planted instrument: the link
    // refuses it, and the user is told what to change.
    namespace fs = std::filesystem;
    fs::permissions(sim.dir(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    std::int32_t connection = 5;
    const flow::IdentifyOutcome outcome = flow::ConnectAndIdentify(sim.serial(), connection);
    // Taken back before the checks, because a failing ASSERT leaves the test at once and would
    // skip it.
    fs::permissions(sim.dir(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.failureText, texts::kTextCannotConnect);
    EXPECT_EQ(connection, -1);
    // The advice looked up next depends on this exact error, so the test stops here if it is
    // another one.
    ASSERT_EQ(outcome.linkError, MIO_ERR_ACCESS);
    EXPECT_NE(texts::LinkAdvice(outcome.linkError).find("70-tidewell-usbtmc.rules"), std::string_view::npos);
    // This error and the next are not provoked through an instrument; their advice is looked up
    // directly by code.
    EXPECT_NE(texts::LinkAdvice(MIO_ERR_DRIVER).find("4.19"), std::string_view::npos);
    EXPECT_NE(texts::LinkAdvice(MIO_ERR_DUPLICATE), "");
}

}  // namespace
