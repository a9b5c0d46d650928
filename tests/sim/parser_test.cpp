// How the instrument reads messages: header forms, compounds, parameters,
// and the SCPI errors for what it cannot read.
#include <gtest/gtest.h>

#include "instrument_fixture.h"

namespace {

using simtest::Bench;

// `reply` is the complete output, line feeds included, or "" for a message that must stay
// unanswered.
struct ReplyCase {
    const char *message;
    const char *reply;
};

class HeaderForms : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HeaderForms, AnswerWithoutError) {
    // A new instrument for each case, so that settings such as *SRE or :COMM:HEAD do not reach the
    // next one.
    Bench bench;
    EXPECT_EQ(bench.run(GetParam().message), GetParam().reply) << GetParam().message;
    EXPECT_EQ(bench.errors(), std::vector<int>{}) << GetParam().message;
}

// Replies within one message are joined by ";", while a line feed starts a new message with a
// reply of its own. With headers on, :STAT:ERR? is answered with its header but *OPC? without one.
// Numbers are rounded (0.4 gives 0) and may have a base: #B101 is 5, #q17 is 15, and #H1f comes
// back with eight digits. A doubled quote inside a name stands for one, and the name is returned
// in double quotes whichever kind was sent.
INSTANTIATE_TEST_SUITE_P(
    Instrument, HeaderForms,
    ::testing::Values(
        ReplyCase{"STATUS:ERROR?", "0,\"No error\"\n"}, ReplyCase{"STATus:ERRor?", "0,\"No error\"\n"},
        ReplyCase{"stat:err?", "0,\"No error\"\n"}, ReplyCase{":StAtUs:eRrOr?", "0,\"No error\"\n"},
        ReplyCase{"SYST:ERR?", "0,\"No error\"\n"}, ReplyCase{"system:error:next?", "0,\"No error\"\n"},
        ReplyCase{"  *idn?  ", "KESTRALE,KX740,KX7400112,1.04\n"},
        ReplyCase{"*IDN?\n", "KESTRALE,KX740,KX7400112,1.04\n"},
        // The preparation the download library sends, in one message.
        ReplyCase{"*CLS;:COMMunicate:HEADer 0;:COMMunicate:VERBose 1;:STATus:QENable 1;"
                  ":STATus:QMESsage 1;*SRE 0",
                  ""},
        // Compound rules: a header without ":" continues beside the previous
        // command; common commands do not move the path.
        ReplyCase{":STATus:QMESsage 0;ERRor?", "0\n"}, ReplyCase{":STAT:QMES 0;*SRE 4;ERR?;*SRE?", "0;4\n"},
        ReplyCase{"*IDN?;*OPC?", "KESTRALE,KX740,KX7400112,1.04;1\n"}, ReplyCase{"*OPC?\n*TST?", "1\n0\n"},
        ReplyCase{":COMM:HEAD ON;:STAT:ERR?;*OPC?", ":STATUS:ERROR 0,\"No error\";1\n"},
        ReplyCase{":COMM:HEAD 1;:COMM:VERB OFF;:STAT:ERR?", ":STAT:ERR 0,\"No error\"\n"},
        ReplyCase{":COMM:HEAD 0.4;:COMM:HEAD?", "0\n"}, ReplyCase{"*SRE 1.6E2;*SRE?", "160\n"},
        ReplyCase{"*SRE +7;*SRE?", "7\n"}, ReplyCase{"*SRE #B101;*SRE?", "5\n"}, ReplyCase{"*SRE #q17;*SRE?", "15\n"},
        ReplyCase{":FLASHROM:DIRECTWRITE:OFFSET #H1f;:FLASHROM:DIRectwrite:OFFSet?", "#H0000001F\n"},
        ReplyCase{":FILE:WRIT:NAME \"a\"\"b.bin\";:FILE:WRITE:NAME?", "\"a\"\"b.bin\"\n"},
        ReplyCase{":FILE:WRIT:NAME 'it''s.bin';NAME?", "\"it's.bin\"\n"},
        ReplyCase{":FILE:WRITE:NAME \"x;y,z.bin\";:FILE:WRITE:NAME?", "\"x;y,z.bin\"\n"}));

struct ErrorCase {
    const char *message;
    int error;
};

class BadMessages : public ::testing::TestWithParam<ErrorCase> {};

// The list must hold exactly one code, so a mistake may not bring further errors after it, and a
// query that is refused gives no reply.
TEST_P(BadMessages, QueueTheScpiError) {
    Bench bench;
    EXPECT_EQ(bench.run(GetParam().message), "") << GetParam().message;
    EXPECT_EQ(bench.errors(), std::vector<int>{GetParam().error}) << GetParam().message;
}

// Neighbouring cases tell similar errors apart. "#X1" has an unknown base letter (-101), while
// "#HXY" has a known base but no valid digits (-121). "#15abc" announces five bytes and brings
// three, "#3" lacks its three length digits, and "#0abc" lacks the line feed that ends an
// indefinite block. ":STATUSSTATUSX" has 13 letters, one more than a mnemonic may have.
INSTANTIATE_TEST_SUITE_P(
    Instrument, BadMessages,
    ::testing::Values(
        ErrorCase{"FOO", -113}, ErrorCase{":STATU:ERR?", -113},                      // neither short nor long form
        ErrorCase{":STA:ERR?", -113}, ErrorCase{":STAT:ERR", -113},                  // the query has no command form
        ErrorCase{"*XYZ", -113}, ErrorCase{"*IDN", -113}, ErrorCase{":DUMP", -113},  // long form only
        ErrorCase{":STAT:QMES 1;STAT:ERR?", -113},                                   // relative to STATus
        ErrorCase{"*IDN?X", -111}, ErrorCase{":COMM:HEAD", -109}, ErrorCase{":COMM:HEAD 1,", -109},
        ErrorCase{":COMM:HEAD 1,0", -108}, ErrorCase{"*IDN? 1", -108}, ErrorCase{":COMM:HEAD MAYBE", -224},
        ErrorCase{":COMM:HEAD \"1\"", -104}, ErrorCase{":COMM:HEAD @", -101}, ErrorCase{"*SRE 1 2", -103},
        ErrorCase{"*SRE 256", -222}, ErrorCase{"*SRE 10V", -131}, ErrorCase{"*SRE 1E", -121},
        ErrorCase{"*SRE #H", -121}, ErrorCase{"*SRE #HXY", -121}, ErrorCase{"*SRE #X1", -101},
        ErrorCase{":FILE:WRITE:NAME \"open", -151}, ErrorCase{":FLASHROM:DIRECTWRITE:EXECUTE #15abc", -161},
        ErrorCase{":FLASHROM:DIRECTWRITE:EXECUTE #3", -161}, ErrorCase{":FLASHROM:DIRECTWRITE:EXECUTE #0abc", -161},
        ErrorCase{":FLASHROM:DIRECTWRITE:EXECUTE 12", -104}, ErrorCase{":STATUSSTATUSX:ERR?", -112}));

TEST(Parser, UnitsBeforeAnErrorRunAndTheRestOfTheMessageIsDropped) {
    Bench bench;
    // "*SRE 1 2" is a syntax error and ends the message, so neither "*SRE 9" nor the last query
    // runs. The second message shows that the register still holds 3.
    EXPECT_EQ(bench.run("*SRE 3;*SRE?;*SRE 1 2;*SRE 9;*SRE?"), "3\n");
    EXPECT_EQ(bench.errors(), std::vector<int>{-103});
    EXPECT_EQ(bench.run("*SRE?"), "3\n");
}

TEST(Parser, AnUndefinedHeaderSkipsOnlyItsOwnUnit) {
    Bench bench;
    // Unlike the syntax error above, an unknown header lets the following units run. Its error
    // text names the header as sent, without the parameter.
    EXPECT_EQ(bench.run("*SRE 3;:NOPE 1;*SRE?"), "3\n");
    EXPECT_EQ(bench.run(":STAT:ERR?"), "-113,\"Undefined header;:NOPE\"\n");
}

TEST(Parser, BlocksCarryAnyBytesAndEndWhereAnnounced) {
    Bench bench;
    // Nine characters that would mean something outside a block. The NUL is added separately,
    // because a string built from a literal stops at the first one; that makes the ten bytes
    // announced by "#210" (two length digits, then 10).
    std::string data("a;b\n\"c#1z");
    data += '\0';
    std::string message = ":FLASHROM:DIRECTWRITE:OFFSET #H10;:FLASHROM:DIRECTWRITE:EXECUTE #210" + data +
                          ";:FLASHROM:DIRECTWRITE:OFFSET?";
    // 0x10 plus ten bytes is 0x1A.
    EXPECT_EQ(bench.run(message), "#H0000001A\n");  // the offset moved on by the block
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    auto flash = bench.instrument.flash();
    EXPECT_EQ(std::string(flash.begin() + 0x10, flash.begin() + 0x1A), data);
    // The byte behind the block is still erased, so nothing beyond the announced length was
    // written.
    EXPECT_EQ(flash[0x1A], 0xFF);
}

// Decimal numbers are rounded to whole ones; at the edges of 64 bits the
// rounded value may lie just beyond what an integer holds.
TEST(Parser, NumbersAtTheEdgesOfSixtyFourBitsRoundOrAreOutOfRange) {
    // The largest value is 2^63 - 1, so adding .5 rounds to 2^63 and is refused, while -2^63 - 0.4
    // rounds to -2^63, which still fits. The first case must pass although a double would turn it
    // into 2^63, so plain whole numbers cannot be read through a double.
    const struct {
        const char *number;
        std::vector<int> errors;
    } cases[] = {
        {"9223372036854775807", {}},
        {"9223372036854775807.5", {-222}},
        {"9223372036854775806.9e0", {-222}},  // a double cannot tell it from 2^63
        {"9.3e18", {-222}},
        {"-9223372036854775808.4", {}},
        {"-9.3e18", {-222}},
        {"0.4", {}},
    };
    for (const auto &c : cases) {
        Bench bench;
        bench.run(std::string(":STATUS:QENABLE ") + c.number);
        EXPECT_EQ(bench.errors(), c.errors) << c.number;
    }
}

TEST(Parser, IndefiniteBlockRunsToTheFinalLineFeed) {
    Bench bench;
    // Without a length, the ";" and the first line feed are data; only the last line feed ends the
    // block and is not stored.
    EXPECT_EQ(bench.run(":FLASHROM:DIRECTWRITE:EXECUTE #0x;y\nz\n"), "");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    auto flash = bench.instrument.flash();
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 5), "x;y\nz");
}

TEST(ErrorQueue, OldestFirstThenNoError) {
    Bench bench;
    bench.run("FOO;*SRE 999");
    EXPECT_EQ(bench.run("STAT:ERR?"), "-113,\"Undefined header;FOO\"\n");
    EXPECT_EQ(bench.run("STAT:ERR?"), "-222,\"Data out of range\"\n");
    EXPECT_EQ(bench.run("STAT:ERR?"), "0,\"No error\"\n");
    EXPECT_EQ(bench.run("STAT:ERR?"), "0,\"No error\"\n");
}

TEST(ErrorQueue, ClsEmptiesItAndQMessageZeroGivesNumbersOnly) {
    Bench bench;
    // Two errors, so that *CLS has to empty the queue and not merely drop one entry.
    bench.run("FOO;BAR");
    bench.run("*CLS");
    EXPECT_EQ(bench.run("STAT:ERR?"), "0,\"No error\"\n");
    // The error is queued before QMES changes, so the setting acts when the entry is read, not
    // when it is recorded.
    bench.run("FOO;:STAT:QMES 0");
    EXPECT_EQ(bench.run("STAT:ERR?"), "-113\n");
}

TEST(ErrorQueue, OverflowKeepsTheOldestAndEndsWithQueueOverflow) {
    Bench bench;
    // The first error differs from the 39 others, which shows at the front that the oldest was
    // kept. The count must stay above kCapacity for the queue to overflow.
    for (int i = 0; i < 40; ++i) bench.run(i == 0 ? "*SRE 999" : "FOO");
    auto codes = bench.errors();
    ASSERT_EQ(codes.size(), sim::ErrorQueue::kCapacity);
    EXPECT_EQ(codes.front(), -222);
    EXPECT_EQ(codes.back(), -350);
}

TEST(ErrorQueue, QEnableOffRecordsNothing) {
    Bench bench;
    bench.run(":STAT:QEN 0;FOO");
    // Switched on again before reading, so the empty list shows that FOO was not recorded, rather
    // than hidden.
    bench.run(":STAT:QEN 1");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(StatusRegisters, EventStatusRecordsErrorClasses) {
    Bench bench;
    bench.run("FOO");       // command error
    bench.run("*SRE 999");  // execution error
    // 32 for the command error plus 16 for the execution error. Reading clears the register, hence
    // the 0 that follows, but leaves the error queue alone.
    EXPECT_EQ(bench.run("*ESR?"), "48\n");
    EXPECT_EQ(bench.run("*ESR?"), "0\n");
    EXPECT_EQ(bench.run("*STB?"), "4\n");  // errors still queued
}

}  // namespace
