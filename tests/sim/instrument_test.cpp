// The instrument's state: identity, modes, flash and its dump, the update
// commands' bounds, and the faults it can be told to show.
#include <gtest/gtest.h>

#include "instrument_fixture.h"

namespace {

using simtest::Bench;
using simtest::small_config;

// Puts the length in front of the data, preceded by its number of digits: "wxyz" becomes #14wxyz.
std::string block(std::string_view data) {
    return "#" + std::to_string(std::to_string(data.size()).size()) + std::to_string(data.size()) + std::string(data);
}

TEST(Identity, IdnIsBuiltFromTheConfiguredFields) {
    auto config = small_config();
    config.identity = {"ACME", "Z9", "SN-77", "2.10"};
    Bench bench(config);
    EXPECT_EQ(bench.run("*IDN?"), "ACME,Z9,SN-77,2.10\n");
}

TEST(Modes, NormalModeStatusIsNeverZeroAndUpdateCommandsAreRefused) {
    auto config = small_config();
    config.update_mode = false;
    Bench bench(config);
    EXPECT_EQ(bench.run("STATUS:ERROR?"), "1,\"Not in update mode\"\n");
    // Asked a second time because reading does not use this answer up, as it would a queued error.
    EXPECT_EQ(bench.run("STATUS:ERROR?"), "1,\"Not in update mode\"\n");
    EXPECT_EQ(bench.run("*IDN?"), "KESTRALE,KX740,KX7400112,1.04\n");
    // One command from each group that needs update mode. Its -221 is read back before the
    // standing status 1, and reading it empties the queue for the next command.
    for (const char *command :
         {":FLASHROM:DIRECTWRITE:OFFSET 0", ":DUMPENABLE", ":FILE:WRITE:NAME \"a\"", ":FLASH:WRITE:EXECUTE"}) {
        bench.run(command);
        EXPECT_EQ(bench.run("STATUS:ERROR?"), "-221,\"Settings conflict;not in update mode\"\n") << command;
    }
    // The block holds the single byte 'A'. The first flash byte must keep its erased value, 0xFF.
    bench.run(":FLASHROM:DIRECTWRITE:EXECUTE #11A");
    EXPECT_EQ(bench.instrument.flash()[0], 0xFF);
}

TEST(Modes, RebootClearsSettingsAndComesBackInTheConfiguredMode) {
    for (bool to_update : {false, true}) {
        auto config = small_config();
        config.reboot_to_update_mode = to_update;
        Bench bench(config);
        // Leaves something of each kind behind: dumping enabled, a byte in the flash, and an error
        // in the queue from the unknown FOO.
        bench.run(":DUMPENABLE;:FLASHROM:DIRECTWRITE:EXECUTE #11A;FOO");
        // execute only reports that a reboot was asked for; the state changes when the caller
        // calls reboot().
        auto outcome = bench.instrument.execute(":REBOOT:REBOOT:REBOOT");
        EXPECT_TRUE(outcome.reboot);
        EXPECT_TRUE(outcome.reply.empty());
        EXPECT_FALSE(bench.instrument.execute("reb:reb:reb").reply.size());
        bench.instrument.reboot();
        EXPECT_EQ(bench.instrument.update_mode(), to_update);
        EXPECT_FALSE(bench.instrument.dump_enabled());
        EXPECT_EQ(bench.instrument.flash()[0], 'A');  // flash survives
        // FOO's error would be returned here if the queue had survived the reboot.
        EXPECT_EQ(bench.run("STAT:ERR?"), to_update ? "0,\"No error\"\n" : "1,\"Not in update mode\"\n");
    }
}

TEST(Flash, DirectWriteWithinBoundsAndNothingBeyond) {
    Bench bench(small_config(64));
    // 0x3C is 60, so four bytes fill 60 to 63, the last of the 64.
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET #H0000003C");
    bench.run(":FLASHROM:DIRECTWRITE:EXECUTE " + block("wxyz"));  // exactly to the end
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    EXPECT_EQ(bench.instrument.flash()[63], 'z');

    // 0x3E is 62 and 62 + 3 = 65, one byte too many. Byte 62 still holds the 'y' of the block
    // before, so the size is checked before anything is written.
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET #H3E;:FLASHROM:DIRECTWRITE:EXECUTE " + block("123"));
    EXPECT_EQ(bench.errors(), std::vector<int>{-222});
    EXPECT_EQ(bench.instrument.flash()[62], 'y');  // nothing of the block written

    // An offset equal to the flash size is already refused.
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET 64");
    // One more than 32 bits can hold. Cut down to 32 bits it would become 0 and be accepted.
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET #H100000000");
    EXPECT_EQ(bench.errors(), (std::vector<int>{-222, -222}));
    // Neither the refused offsets nor the refused block moved the position from 0x3E.
    EXPECT_EQ(bench.run(":FLASHROM:DIRECTWRITE:OFFSET?"), "#H0000003E\n");
}

TEST(Flash, DumpOnlyAfterEnablingAndWithinBounds) {
    Bench bench(small_config(64));
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET #H00000004;:FLASHROM:DIRECTWRITE:EXECUTE #15hello");
    const char *dump = ":DUMPBIN? #H00000004,5,BYTE,0";
    EXPECT_EQ(bench.run(dump), "");
    EXPECT_EQ(bench.errors(), std::vector<int>{-203});
    bench.run(":DUMPENABLE");
    EXPECT_EQ(bench.run(dump), "#15hello\n");
    // A length of 0 is valid and gives an empty block. The query also shows that lower case and a
    // decimal address are accepted.
    EXPECT_EQ(bench.run(":dumpbin? 0,0,byte,0"), "#10\n");
    EXPECT_EQ(bench.run(":DUMPBIN? #H0000003C,4,BYTE,0"), "#14\xFF\xFF\xFF\xFF\n");
    EXPECT_EQ(bench.errors(), std::vector<int>{});

    // Each query breaks one rule: 0x3C + 5 = 65 runs past the end, 65 lies outside even with
    // nothing to read, a quoted "BYTE" is a string where a keyword is wanted, and the last
    // parameter may not be left out.
    struct {
        const char *query;
        int error;
    } bad[] = {
        {":DUMPBIN? #H0000003C,5,BYTE,0", -222}, {":DUMPBIN? 65,0,BYTE,0", -222}, {":DUMPBIN? 0,5,WORD,0", -224},
        {":DUMPBIN? 0,5,\"BYTE\",0", -104},      {":DUMPBIN? 0,5,BYTE,1", -222},  {":DUMPBIN? 0,5,BYTE", -109},
        {":DUMPBIN? -1,5,BYTE,0", -222},
    };
    for (const auto &c : bad) {
        EXPECT_EQ(bench.run(c.query), "") << c.query;
        // errors() also empties the queue, so each query is judged by its own error alone.
        EXPECT_EQ(bench.errors(), std::vector<int>{c.error}) << c.query;
    }
}

TEST(Flash, FlashWriteCopiesTheNamedStoredFile) {
    // A flash of 0x110 bytes leaves exactly 16 from the write offset 0x100, which is why the
    // 17-byte file at the end does not fit.
    Bench bench(small_config(0x110));
    bench.run(":FLASh:WRITe:EXECute");
    EXPECT_EQ(bench.errors(), std::vector<int>{-221});  // nothing named
    bench.run(":FLASH:WRITE:NAME \"fw/main.bin\"");
    // Naming a file that has not been stored is reported straight away, before any EXECUTE.
    EXPECT_EQ(bench.errors(), std::vector<int>{-256});
    bench.run(":FILE:WRITE:NAME \"fw/main.bin\";:FILE:WRITE:EXECUTE #14DATA");
    bench.run(":FLASH:WRITE:NAME \"fw/main.bin\";:FLASH:WRITE:EXEC");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
    auto flash = bench.instrument.flash();
    EXPECT_EQ(std::string(flash.begin() + 0x100, flash.begin() + 0x104), "DATA");

    bench.run(":FILE:WRITE:NAME \"big.bin\";:FILE:WRITE:EXECUTE #217" + std::string(17, 'x'));
    bench.run(":FLASH:WRITE:NAME \"big.bin\";:FLASH:WRITE:EXEC");
    EXPECT_EQ(bench.errors(), std::vector<int>{-222});  // 0x100 + 17 > 0x110
}

TEST(Faults, ErrorAtTheNthArrivalOnly) {
    Bench bench;
    std::string why;
    // Reads as: at the third arrival of this command, queue error -350. The argument true asks for
    // the "=error" part, and the short form "exec" also matches EXECUTE.
    auto trigger = sim::parse_trigger(":flashrom:directwrite:exec@3=-350", true, why);
    ASSERT_TRUE(trigger) << why;
    bench.instrument.faults().error_at.push_back(*trigger);
    for (char c : std::string("ABCD")) {
        bench.run(std::string(":FLASHROM:DIRECTWRITE:EXECUTE #11") + c);
        EXPECT_EQ(bench.errors(), c == 'C' ? std::vector<int>{-350} : std::vector<int>{}) << c;
    }
    auto flash = bench.instrument.flash();
    // The refused command did not advance the position either, so D lands in the third byte, where
    // C would have gone.
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 4), "ABD\xFF");  // the third was not executed
}

TEST(Faults, TriggerSyntax) {
    std::string why;
    auto every = sim::parse_trigger("*IDN?", false, why);
    ASSERT_TRUE(every);
    // 0 stands for every arrival, and "@0" is accordingly rejected as a count below.
    EXPECT_EQ(every->nth, 0u);
    auto later = sim::parse_trigger("stat:err?@2+", false, why);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->nth, 2u);
    EXPECT_TRUE(later->and_later);
    EXPECT_EQ(later->key, (sim::CommandKey{sim::Command::StatusError, true}));
    for (const char *bad : {"FOO", "*IDN?@0", "*IDN?@x", "", "*IDN? 1"}) {
        EXPECT_FALSE(sim::parse_trigger(bad, false, why)) << bad;
    }
    // When an error is required, it must be a number other than 0.
    for (const char *bad : {"*IDN?", "*IDN?=", "*IDN?=0", "*IDN?=x"}) {
        EXPECT_FALSE(sim::parse_trigger(bad, true, why)) << bad;
    }
    // Works on a copy because fires counts the matching arrivals. With "@2+" the first is let pass
    // and the second fires, *IDN? is not counted, and the third fires again because of the plus.
    auto nth_and_later = *later;
    EXPECT_FALSE(nth_and_later.fires({sim::Command::StatusError, true}));
    EXPECT_TRUE(nth_and_later.fires({sim::Command::StatusError, true}));
    EXPECT_FALSE(nth_and_later.fires({sim::Command::Idn, true}));
    EXPECT_TRUE(nth_and_later.fires({sim::Command::StatusError, true}));
}

TEST(Faults, BreakAndRefuseStopTheMessage) {
    Bench bench;
    std::string why;
    bench.instrument.faults().break_at.push_back(*sim::parse_trigger(":DUMPENABLE", false, why));
    // *IDN? has already produced its answer when the break comes, yet the reply is dropped as a
    // whole.
    auto broken = bench.instrument.execute("*SRE 5;*IDN?;:DUMPENABLE;*SRE 6");
    EXPECT_TRUE(broken.close_connection);
    EXPECT_TRUE(broken.reply.empty());
    EXPECT_EQ(bench.run("*SRE?"), "5\n");  // units before it ran, after it not
    EXPECT_FALSE(bench.instrument.dump_enabled());

    bench.instrument.faults().refuse.push_back(*sim::parse_trigger("*IDN?", false, why));
    // The answer to *SRE? is withheld too, and no error is queued: the client just hears nothing.
    auto refused = bench.instrument.execute("*SRE?;*IDN?");
    EXPECT_TRUE(refused.silent);
    EXPECT_TRUE(refused.reply.empty());
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(Faults, HangUpComesAfterTheWholeMessageAndItsReply) {
    Bench bench;
    std::string why;
    auto trigger = sim::parse_trigger("*idn?@2", false, why);
    ASSERT_TRUE(trigger) << why;
    bench.instrument.faults().hang_up_after.push_back(*trigger);
    auto first = bench.instrument.execute("*IDN?");
    EXPECT_FALSE(first.hang_up);
    // The units after *IDN? still run, so the reply ends with the 5 set after it. That separates
    // this fault from break_at, which stops the message and drops the reply.
    auto second = bench.instrument.execute("*SRE 4;*IDN?;*SRE 5;*SRE?");
    EXPECT_TRUE(second.hang_up);
    EXPECT_FALSE(second.close_connection);
    EXPECT_EQ(std::string(second.reply.begin(), second.reply.end()), "KESTRALE,KX740,KX7400112,1.04;5\n");
    EXPECT_EQ(second.events, std::vector<std::string>{"fault: connection hangs up after answering *IDN?"});
    // Without a plus, "@2" fires at the second arrival and not at the third.
    EXPECT_FALSE(bench.instrument.execute("*IDN?").hang_up);
}

TEST(Faults, ReadBackBlocksCanBeCorruptedLengthenedAndCut) {
    Bench bench;
    bench.run(":FLASHROM:DIRECTWRITE:EXECUTE #16abcdef;:DUMPENABLE");
    const char *dump = ":DUMPBIN? #H00000000,6,BYTE,0";
    auto &faults = bench.instrument.faults();

    // The index counts data bytes, not the "#16" before them. Byte 2 is 'c', 0x63, and comes back
    // with its bits inverted as 0x9C.
    faults.corrupt_byte = 2;
    // The literal is split because a hex escape takes in all the hex digits that follow, and d, e
    // and f are hex digits.
    EXPECT_EQ(bench.run(dump), "#16ab\x9C"
                               "def\n");
    faults.corrupt_byte.reset();

    // Only the announced length changes: 6 + 1 gives #17 and 6 - 6 gives #10, each still followed
    // by the same six bytes.
    faults.announce_delta = 1;
    EXPECT_EQ(bench.run(dump), "#17abcdef\n");
    faults.announce_delta = -6;
    EXPECT_EQ(bench.run(dump), "#10abcdef\n");
    faults.announce_delta = 0;

    // The reverse case: the header stays correct and two bytes too many follow the data.
    faults.extra_bytes = 2;
    EXPECT_EQ(bench.run(dump), "#16abcdefZZ\n");
    faults.extra_bytes = 0;

    faults.break_after = 4;
    auto outcome = bench.instrument.execute(std::string_view(dump));
    ASSERT_TRUE(outcome.cut_at);
    // The cut is counted from the start of the reply, so the three characters of "#16" are added
    // to the four data bytes.
    EXPECT_EQ(*outcome.cut_at, 3u + 4u);

    // Replies other than read-backs are left alone.
    faults.corrupt_byte = 0;
    EXPECT_EQ(bench.run("*IDN?"), "KESTRALE,KX740,KX7400112,1.04\n");
}

TEST(Faults, CarriageReturnBeforeTheLineFeed) {
    Bench bench;
    bench.instrument.faults().carriage_return = true;
    EXPECT_EQ(bench.run("STATUS:ERROR?"), "0,\"No error\"\r\n");
}

}  // namespace
