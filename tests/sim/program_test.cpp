// instrument-sim as the others start it: through the test fixture, over its
// socket, frame by frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "child_program.h"
#include "folder_watch.h"
#include "frame_client.h"
#include "meterio/sim_protocol.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "tests/support/sample_bytes.h"

namespace {

namespace proto = meterio::simproto;
using simtest::FrameClient;
using testsupport::SimInstrument;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

TEST(Program, AnswersIdentityAndStatusTracesAndLeavesWhenStopped) {
    SimInstrument sim({}, "PROG01");
    EXPECT_EQ(sim.address(), "sim:PROG01");
    // The fixture sets these variables in the test's own process, so code that runs here finds the
    // instrument without further setup.
    EXPECT_EQ(std::getenv("METERIO_SIM_DIR"), sim.dir().string());
    EXPECT_STREQ(std::getenv("METERIO_TRANSPORTS"), "sim");
    ASSERT_TRUE(std::filesystem::exists(sim.socket_path()));
    FrameClient client(sim.socket_path());
    EXPECT_EQ(client.query("*IDN?"), "KESTRALE,KX740,PROG01,1.04\n");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    client.send(":FLASHROM:DIRECTWRITE:EXECUTE #15hello");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    // The program's exit status. The tests that look at flash() stop the instrument first.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(sim.socket_path()));
    EXPECT_TRUE(client.closed_by_peer());
    auto trace = sim.trace();
    // The trace writes the line feed as \x0A, which keeps one entry on one line, and replaces the
    // data of a block by its size.
    EXPECT_NE(trace.find("1 recv *IDN?\n1 send KESTRALE,KX740,PROG01,1.04\\x0A\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("1 recv :FLASHROM:DIRECTWRITE:EXECUTE #15<5 bytes>\n"), std::string::npos) << trace;
    auto flash = sim.flash();
    ASSERT_EQ(flash.size(), 16u << 20);
    // Five bytes written and one still erased behind them.
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 6), "hello\xFF");
}

TEST(Program, EachInRequestGetsOneFrameNoLargerThanAsked) {
    SimInstrument sim;
    FrameClient client(sim.socket_path());
    client.send("*IDN?");
    std::string reply;
    // The reply has 30 bytes, so full frames of 4 would need eight rounds. The limit of 20 leaves
    // room for shorter frames, yet keeps a faulty instrument from holding the test forever.
    for (int i = 0; i < 20; ++i) {
        client.request(4);
        auto frame = client.receive();
        ASSERT_TRUE(frame);
        ASSERT_LE(frame->payload.size(), 4u);
        reply += frame->text();
        bool last = reply.size() == std::string("KESTRALE,KX740,SIMTEST01,1.04\n").size();
        // The flag must be on the frame that completes the reply and on none before it.
        EXPECT_EQ((frame->flags & proto::kEndOfMessage) != 0, last);
        if (last) break;
    }
    EXPECT_EQ(reply, "KESTRALE,KX740,SIMTEST01,1.04\n");
}

TEST(Program, LargeBlocksStreamInPiecesBothWays) {
    SimInstrument sim({"--flash-size", "8M"});
    FrameClient client(sim.socket_path());
    auto data = testsupport::SampleBytes(3u << 20, 1);
    client.send(":FLASHROM:DIRECTWRITE:OFFSET #H00100000");
    ASSERT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    // The 7 is the number of digits in 3145728, the size of the data. It has to change, here and
    // in the expected reply, if the size gets more or fewer digits.
    std::string header = ":FLASHROM:DIRECTWRITE:EXECUTE #7" + std::to_string(data.size());
    std::vector<std::uint8_t> message(header.begin(), header.end());
    message.insert(message.end(), data.begin(), data.end());
    // Only the last frame carries the end flag, so the instrument takes them all as one message.
    // The data alone fills 24 frames of 131072 bytes; the header pushes the last few bytes into a
    // 25th.
    for (std::size_t sent = 0; sent < message.size(); sent += 131072) {
        std::size_t n = std::min<std::size_t>(131072, message.size() - sent);
        client.send_frame(std::span(message).subspan(sent, n), sent + n == message.size() ? proto::kEndOfMessage : 0);
    }
    // The answer comes only after the block has been dealt with, so the read-back that follows
    // sees the finished write.
    ASSERT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    client.send(":DUMPENABLE");
    ASSERT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    client.send(":DUMPBIN? #H00100000," + std::to_string(data.size()) + ",BYTE,0");
    std::string reply = client.read_reply(1u << 20);
    std::string expected = "#7" + std::to_string(data.size()) + std::string(data.begin(), data.end()) + "\n";
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both 3 MB strings when they differ.
    EXPECT_TRUE(reply == expected) << "reply of " << reply.size() << " bytes differs";
    sim.stop();
    auto flash = sim.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x100000));
}

TEST(Program, DeviceClearDropsInputAndOutputAndIsAnswered) {
    SimInstrument sim;
    FrameClient client(sim.socket_path());
    client.send("*IDN?");
    client.request(4);
    ASSERT_TRUE(client.receive());  // part of the reply read, the rest pending
    // The block announces five bytes and brings two, and the frame has no end flag, so the
    // instrument is left waiting for more.
    client.send_frame(text_bytes(":FLASHROM:DIRECTWRITE:EXECUTE #15he"), 0);  // a message begun
    client.clear();
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // The clear is answered by an empty frame with the same flag. As it is the first frame to
    // arrive, the rest of the identity has been dropped.
    EXPECT_EQ(answer->flags, proto::kDeviceClear);
    EXPECT_TRUE(answer->payload.empty());
    // Were the begun block still open, these characters would be taken as its missing bytes and no
    // answer would come.
    EXPECT_EQ(client.query("*OPC?"), "1\n");
    // The unread reply was dropped by the new message before the clear.
    EXPECT_EQ(client.query("STATUS:ERROR?"), "-410,\"Query INTERRUPTED\"\n");
    // The clear drops messages and replies but not the error queue, which is why -410 was still
    // there; reading it left the queue empty.
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    sim.stop();
    EXPECT_EQ(sim.flash()[0], 0xFF);  // the half message never ran
}

TEST(Program, NewCommandDropsAnUnreadReply) {
    SimInstrument sim;
    FrameClient client(sim.socket_path());
    client.send("*IDN?");
    // The answer is that of the second query; without the drop the identity would come first.
    EXPECT_EQ(client.query("*OPC?"), "1\n");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "-410,\"Query INTERRUPTED\"\n");
}

TEST(Program, InRequestWithoutReplyIsNotAnswered) {
    SimInstrument sim;
    FrameClient client(sim.socket_path());
    client.send(":DUMPBIN? 0,4,BYTE,0");  // not enabled: an error, no reply
    client.request(100);
    // Silence can only be shown by waiting, so the test spends these 300 ms each time it passes.
    EXPECT_FALSE(client.receive(300));
    // The request is still open. The clear ends it, and its answer coming first shows that no late
    // reply was on the way.
    client.clear();
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags, proto::kDeviceClear);
    // Two errors in the order they arose: the refused dump, then the request for a reply that did
    // not exist.
    EXPECT_EQ(client.query("STATUS:ERROR?"), "-203,\"Command protected;dump not enabled\"\n");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "-420,\"Query UNTERMINATED\"\n");
}

TEST(Program, ConnectionsShareOneInstrument) {
    SimInstrument sim;
    FrameClient writer(sim.socket_path());
    FrameClient reader(sim.socket_path());
    // Flash contents and the dump permission belong to the instrument, not to the connection.
    writer.send(":FLASHROM:DIRECTWRITE:EXECUTE #13abc;:DUMPENABLE");
    reader.send("*IDN?");  // left unread on this connection only
    // A new message drops an unread reply only on its own connection, so the identity waiting for
    // `reader` survives this query.
    EXPECT_EQ(writer.query(":DUMPBIN? 0,3,BYTE,0"), "#13abc\n");
    EXPECT_EQ(reader.read_reply(), "KESTRALE,KX740,SIMTEST01,1.04\n");
}

TEST(Program, BreakAtACommandClosesTheConnection) {
    // The trigger may be written in lower case and counts occurrences: the first :DUMPENABLE works
    // as usual, the second breaks the connection.
    SimInstrument sim({"--break-at", ":dumpenable@2"});
    FrameClient first(sim.socket_path());
    first.send(":DUMPENABLE");
    EXPECT_EQ(first.query("STATUS:ERROR?"), "0,\"No error\"\n");
    first.send(":DUMPENABLE");
    EXPECT_TRUE(first.closed_by_peer());
    FrameClient second(sim.socket_path());  // still plugged in
    EXPECT_EQ(second.query("*OPC?"), "1\n");
    // The trace gives the command in its full upper-case form, not as written in the option.
    EXPECT_NE(sim.trace().find("fault: connection broken at :DUMPENABLE"), std::string::npos);
}

TEST(Program, BreakInTheMiddleOfAReadBack) {
    SimInstrument sim({"--break-readback-after", "10", "--crlf"});
    FrameClient client(sim.socket_path());
    EXPECT_EQ(client.query("*OPC?"), "1\r\n");
    // The limit of 10 counts data bytes only. The header "#3100" comes on top, so the frame holds
    // 15 bytes: the header and ten bytes of erased flash.
    client.send(":DUMPENABLE;:DUMPBIN? 0,100,BYTE,0");
    std::string got;
    client.request(1000);
    auto frame = client.receive();
    ASSERT_TRUE(frame);
    // Without the end flag the host can tell that the reply is incomplete.
    EXPECT_EQ(frame->flags & proto::kEndOfMessage, 0);
    EXPECT_EQ(frame->text(), "#3100" + std::string(10, '\xFF'));
    EXPECT_TRUE(client.closed_by_peer());
}

// The host gets the whole reply, then cannot send another frame: the way a
// test makes the command after a status query fail to go out.
TEST(Program, HangUpAfterAReplyMakesTheNextSendFail) {
    struct Step {
        const char *message;
        std::string reply;  // "" for a command without reply
    };
    const std::string no_error = "0,\"No error\"\n";
    // The first case lets one status query pass and hangs up at the second; the 7 set in between
    // is still there for the next connection. In the second case the 13 bytes of the reply take
    // four frames of at most 4 bytes, so the hang-up has to wait for the last one. In the third,
    // "*SRE 5" stands behind the trigger in the same message and still runs, hence the 5.
    const struct {
        const char *trigger;
        std::vector<Step> steps;
        std::uint32_t piece;     // in-request size: replies in several frames
        const char *afterwards;  // query on a new connection, with its answer
        const char *answer;
    } cases[] = {
        {"stat:err?@2",
         {{":DUMPENABLE", ""}, {"STATUS:ERROR?", no_error}, {"*SRE 7", ""}, {"STATUS:ERROR?", no_error}},
         1u << 20,
         "*SRE?",
         "7\n"},
        {"STATUS:ERROR?", {{"STATUS:ERROR?", no_error}}, 4, "*OPC?", "1\n"},
        {"*IDN?@1", {{"*SRE 4;*IDN?;*SRE 5", "KESTRALE,KX740,SIMTEST01,1.04\n"}}, 1u << 20, "*SRE?", "5\n"},
        // Nothing to answer: it hangs up once the message has run.
        {":FILE:DELETE", {{":FILE:DELETE \"a.bin\"", ""}}, 1u << 20, ":FILE:CATALOG?", "\"\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trigger);
        SimInstrument sim({"--hangup-after", c.trigger});
        {
            FrameClient setup(sim.socket_path());
            // Waits with *OPC? because a status query would count towards two of the triggers and
            // spoil their numbering.
            setup.send(":FILE:WRITE:NAME \"a.bin\";:FILE:WRITE:EXECUTE #11x");
            EXPECT_EQ(setup.query("*OPC?"), "1\n");
        }
        FrameClient client(sim.socket_path());
        bool replied = false;
        for (const Step &step : c.steps) {
            client.send(step.message);
            // After the loop this tells whether the last step had a reply, the only one that
            // matters below.
            replied = !step.reply.empty();
            if (replied) {
                EXPECT_EQ(client.read_reply(c.piece), step.reply);
            }
        }
        // Having read the whole reply, the host must find the connection gone. Without a reply
        // nothing shows that the message has run yet, so a send might still go out, and only the
        // close is checked.
        if (replied) {
            EXPECT_THROW(client.send("*OPC?"), std::runtime_error);
        }
        EXPECT_TRUE(client.closed_by_peer());
        FrameClient next(sim.socket_path());  // still plugged in
        EXPECT_EQ(next.query(c.afterwards), c.answer);
        EXPECT_NE(sim.trace().find("fault: connection hangs up after answering"), std::string::npos);
    }
}

TEST(Program, RefusedCommandIsNeverAnswered) {
    SimInstrument sim({"--refuse", "*IDN?"});
    FrameClient client(sim.socket_path());
    client.send("*IDN?");
    client.request(256);
    // The refused query gives neither a reply nor, as the last check shows, an entry in the error
    // queue.
    EXPECT_FALSE(client.receive(300));
    client.clear();
    // The clear also ends the open request, after which the connection works normally again.
    ASSERT_TRUE(client.receive());
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
}

TEST(Program, ErrorAtFromTheCommandLine) {
    SimInstrument sim({"--error-at", ":FLASHROM:DIRECTWRITE:EXECUTE@2=-200"});
    FrameClient client(sim.socket_path());
    // The first write is left alone because the fault names the second occurrence.
    client.send(":FLASHROM:DIRECTWRITE:EXECUTE #11a");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    client.send(":FLASHROM:DIRECTWRITE:EXECUTE #11b");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "-200,\"Execution error\"\n");
}

TEST(Program, EndOfInputUnplugsAndWritesStorage) {
    SimInstrument sim;
    FrameClient client(sim.socket_path());
    client.send(":FILE:WRITE:NAME \"sys/main.bin\";:FILE:WRITE:EXECUTE #14data;:FILE:MODE \"sys/main.bin\",RO");
    // The answer shows that the files were written before the input is closed; otherwise the end
    // could overtake the message.
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
    // Closing the program's standard input is an orderly end: status 0, the socket removed and the
    // storage on disk.
    EXPECT_EQ(sim.close_input(), 0);
    EXPECT_FALSE(std::filesystem::exists(sim.socket_path()));
    auto stored = sim.storage_dir() / "sys" / "main.bin";
    ASSERT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(std::filesystem::file_size(stored), 4u);
}

TEST(Program, StorageDirHoldsTheFilesWhileRunning) {
    // The process number keeps test runs at the same time out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("simstore-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sys");
    // Put there before the instrument starts, so the catalogue must come from the folder. The 3 it
    // reports is the length of "old".
    std::FILE *seed = std::fopen((folder / "sys" / "main.bin").c_str(), "wb");
    ASSERT_TRUE(seed);
    std::fputs("old", seed);
    std::fclose(seed);
    {
        // The inner block ends the instrument before its folder is removed.
        SimInstrument sim({"--storage-dir", folder.string()});
        EXPECT_EQ(sim.storage_dir(), folder);
        FrameClient client(sim.socket_path());
        EXPECT_EQ(client.query(":FILE:CAT?"), "\"sys/main.bin,3,RW\"\n");
        client.send(":FILE:RENAME \"sys/main.bin\",\"backup2.bin\"");
        EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
        // Checked while the program runs, so the rename reached the disk at once and not only at
        // the end.
        EXPECT_TRUE(std::filesystem::exists(folder / "sys" / "backup2.bin"));
    }
    std::filesystem::remove_all(folder);
}

TEST(Program, KilledInstrumentLeavesAStaleSocketThatANewOneReplaces) {
    // Held by pointer so that it can outlive `again`, which works in its folder, and be released
    // at a chosen moment.
    auto shared = std::make_unique<SimInstrument>(std::vector<std::string>{}, "SAME01");
    auto dir = shared->dir();
    // Two instruments cannot share a serial number.
    EXPECT_THROW(SimInstrument({}, "SAME01", dir), std::runtime_error);
    // A killed program cannot clean up, so its socket file stays behind. The next instrument must
    // recognise that nobody listens there, unlike the refused one above, whose rival was alive.
    shared->kill();
    EXPECT_TRUE(std::filesystem::exists(dir / "SAME01.sock"));
    SimInstrument again({}, "SAME01", dir);
    FrameClient client(again.socket_path());
    EXPECT_EQ(client.query("*OPC?"), "1\n");
    again.stop();
    shared.reset();
}

TEST(Program, RebootUnplugsAndComesBackInNormalMode) {
    SimInstrument sim({"--reboot-time", "100"});
    auto socket = sim.socket_path();
    {
        FrameClient client(socket);
        client.send(":REBOOT:REBOOT:REBOOT");
        EXPECT_TRUE(client.closed_by_peer());
        // The order is a promise to clients: whoever sees the link close can rely on the socket
        // being gone already.
        EXPECT_FALSE(std::filesystem::exists(socket));  // unplugged before the link dropped
    }
    // Waits for the socket itself, up to 10 s, rather than sleeping for the 100 ms of the reboot,
    // which a busy machine may exceed.
    ASSERT_TRUE(testsupport::WaitForFolderChange(
        socket.parent_path(), [&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10)));
    FrameClient client(socket);
    // In normal mode the status query no longer says "No error", which tells this instrument from
    // the one before the reboot.
    EXPECT_EQ(client.query("STATUS:ERROR?"), "1,\"Not in update mode\"\n");
    EXPECT_NE(sim.trace().find("\nreboot\n"), std::string::npos);
}

// Plugging back in after a reboot fails (the socket's name taken by a plain
// file meanwhile): the program ends by itself with the reason and status 1,
// not as if it had been stopped.
TEST(Program, RebootThatCannotListenAgainEndsWithAnError) {
    // Long enough for the test to put its file in place before the instrument tries to listen
    // again.
    SimInstrument sim({"--reboot-time", "2000"});
    const auto socket = sim.socket_path();
    {
        FrameClient client(socket);
        client.send(":REBOOT:REBOOT:REBOOT");
        ASSERT_TRUE(client.closed_by_peer());  // the socket is gone by then
    }
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // wait begins.
    std::ofstream(socket) << "not a socket";
    EXPECT_EQ(sim.wait_for_end(std::chrono::seconds(30)), 1);
    EXPECT_NE(sim.errors().find("instrument-sim: cannot listen after reboot: "), std::string::npos) << sim.errors();
    EXPECT_NE(sim.trace().find("\ncannot listen after reboot: "), std::string::npos) << sim.trace();
}

struct Invocation {
    std::string output;
    int status;
};

// The shell splits the line, so callers quote what needs it. Standard error is merged into
// `output`, and input comes from /dev/null: a program that starts against expectation sees the end
// of its input and leaves instead of blocking the test.
Invocation invoke(const std::string &arguments) {
    std::string command = std::string(INSTRUMENT_SIM_PATH) + " " + arguments + " 2>&1 </dev/null";
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    // A status of -1 means that the program could not be started or did not exit by itself; real
    // exit statuses are not negative.
    Invocation result{"", -1};
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) result.output.append(buffer, n);
    // Released first, because the pointer's deleter would close the pipe a second time. The
    // deleter covers the ways out before this line and would lose the status.
    int status = ::pclose(pipe.release());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A stop signal that comes after the USB device failed to start, while the
// program is still saying why (its standard error full, so that the
// message waits), neither crashes it nor cuts the message short.
TEST(Program, StopSignalAfterAFailedStartLeavesTheErrorAndItsStatus) {
    testsupport::ChildProgram sim({INSTRUMENT_SIM_PATH, "--usb-gadget", "no-such-udc", "--serial", "SIGTEST01"},
                                  testsupport::ErrorPipe::Full);
    // The program is now stuck in writing its message, so the signal that follows surely arrives
    // in the middle of it.
    ASSERT_TRUE(sim.WaitForBlockedWrite(STDERR_FILENO, std::chrono::seconds(30)));
    // Taken before anything is read: the write it broke into cannot finish
    // on its own first.
    ASSERT_TRUE(sim.SignalAndWaitTaken(SIGTERM, std::chrono::seconds(30)));
    // Only this reads the pipe, which lets the held-up message through.
    const auto outcome = sim.Finish(std::chrono::seconds(30));
    // No signal ended the program, and its status is that of the failed start, not the 0 of a
    // requested stop.
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 1);
    // The ending shows that the message is complete, and the size that it says more than the bare
    // prefix.
    EXPECT_TRUE(outcome.err.starts_with("instrument-sim: ") && outcome.err.ends_with("\n") &&
                outcome.err.size() > std::string_view("instrument-sim: \n").size())
        << outcome.err;
}

TEST(Program, HelpNamesEveryOptionAndBadOptionsAreRefused) {
    auto help = invoke("--help");
    EXPECT_EQ(help.status, 0);
    // An option is checked here only once it is added to this list.
    for (const char *option : {"--dir",
                               "--serial",
                               "--maker",
                               "--model",
                               "--boot-version",
                               "--flash-size",
                               "--flash-in",
                               "--flash-write-offset",
                               "--storage-dir",
                               "--flash-out",
                               "--flash-file",
                               "--storage-out",
                               "--trace",
                               "--normal-mode",
                               "--reboot-to-update",
                               "--reboot-time",
                               "--break-at",
                               "--refuse",
                               "--error-at",
                               "--hangup-after",
                               "--corrupt-readback",
                               "--readback-announce",
                               "--readback-extra",
                               "--break-readback-after",
                               "--crlf",
                               "--reply-delay",
                               "--latency",
                               "--rate",
                               "--help"}) {
        // The blanks on both sides match an entry of its own, so that a mention inside a sentence
        // or a longer option name does not count.
        EXPECT_NE(help.output.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
    for (const char *bad : {"--nope", "--serial a/b", "--serial ''", "--flash-size 12Q", "--error-at FOO=-1",
                            "--error-at *IDN?", "--break-at '*IDN?@0'", "--maker a,b", "--crlf=1"}) {
        auto result = invoke(bad);
        // Status 2 stands for a bad command line; good options that then fail to work, as in the
        // tests below, give 1.
        EXPECT_EQ(result.status, 2) << bad;
        EXPECT_NE(result.output.find("instrument-sim: "), std::string::npos) << bad;
    }
}

TEST(Program, FlashFileKeepsWhatWasWrittenWhenTheInstrumentIsKilled) {
    auto first = std::make_unique<SimInstrument>(std::vector<std::string>{}, "KEEP01");
    const auto dir = first->dir();
    const auto file = dir / "keep.flash";
    // The first instrument served only to supply a folder. create_directories makes it again if it
    // went with the instrument and does nothing if it is still there.
    first.reset();
    std::filesystem::create_directories(dir);
    const std::vector<std::string> options{"--flash-file", file.string(), "--flash-size", "4K"};
    {
        SimInstrument sim(options, "KEEP01", dir);
        FrameClient client(sim.socket_path());
        client.send(":FLASHROM:DIRECTWRITE:OFFSET 16;:FLASHROM:DIRECTWRITE:EXECUTE #15hello");
        EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");
        // A kill leaves no chance to save anything at the end, so the bytes must already be in the
        // file.
        sim.kill();
    }
    // The file holds the whole flash, not just the written part.
    ASSERT_EQ(std::filesystem::file_size(file), 4096u);
    SimInstrument again(options, "KEEP01", dir);
    FrameClient client(again.socket_path());
    // Reading from 14 takes in two erased bytes, the five written at 16 and two more erased ones:
    // nine in all.
    EXPECT_EQ(client.query(":DUMPENABLE;:DUMPBIN? 14,9,BYTE,0"), "#19\xFF\xFFhello\xFF\xFF\n");
    again.stop();
    // A file of another size is not taken for this flash.
    auto wrong = invoke("--flash-file " + file.string() + " --flash-size 8K --dir " + (dir / "other").string());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find("not the flash size"), std::string::npos) << wrong.output;
    std::filesystem::remove_all(dir);
}

// Another user could plant an instrument in a folder that is not ours alone.
TEST(Program, RefusesASimulatorFolderThatIsNotPrivate) {
    testsupport::TempFolder temp;
    const auto open_folder = temp.path() / "open";
    std::filesystem::create_directory(open_folder);
    // Set explicitly, since the rights of a new folder depend on the umask of whoever runs the
    // test.
    std::filesystem::permissions(open_folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
    const auto private_folder = temp.path() / "private";
    std::filesystem::create_directory(private_folder);
    std::filesystem::permissions(private_folder, std::filesystem::perms::owner_all);
    const auto link = temp.path() / "link";
    // The link leads to a folder that would be accepted by itself, so what is refused is the link
    // and not its target.
    std::filesystem::create_directory_symlink(private_folder, link);
    const struct {
        std::filesystem::path folder;
        const char *reason;
    } cases[] = {{open_folder, "others may write into it"}, {link, "it is not a folder"}};
    for (const auto &c : cases) {
        auto result = invoke("--dir " + c.folder.string() + " --serial PRIV01");
        EXPECT_EQ(result.status, 1) << c.folder;
        EXPECT_NE(result.output.find(c.folder.string() + " is not private: " + c.reason), std::string::npos)
            << result.output;
        // The refusal has to come before anything is created in the folder.
        EXPECT_FALSE(std::filesystem::exists(c.folder / "PRIV01.sock")) << c.folder;
    }
}

}  // namespace

namespace {

TEST(Program, DelayedRepliesArriveLateButWhole) {
    // The delay must stay well above the 100 ms of the first receive and below the 5 s of the
    // second.
    SimInstrument sim({"--reply-delay", "300", "--latency", "2", "--rate", "4M"});
    FrameClient client(sim.socket_path());
    client.send("*IDN?");
    client.request(256);
    EXPECT_FALSE(client.receive(100));  // not yet readable
    // Still the answer to the one request above; asking again would leave a request without a
    // reply.
    auto frame = client.receive(5000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->text(), "KESTRALE,KX740,SIMTEST01,1.04\n");
    // Paced both ways, a block still arrives intact.
    auto data = testsupport::SampleBytes(200000, 1);
    // "#6200000" is a 6 for the number of digits, then the size 200000.
    std::string header = ":FILE:WRITE:NAME \"p.bin\";:FILE:WRITE:EXECUTE #6200000";
    std::vector<std::uint8_t> message(header.begin(), header.end());
    message.insert(message.end(), data.begin(), data.end());
    // Cut at 131072 bytes, in the middle of the block; the missing end flag tells the instrument
    // that more follows.
    client.send_frame(std::span(message).first(131072), 0);
    client.send_frame(std::span(message).subspan(131072), proto::kEndOfMessage);
    client.send(":FILE:READ:NAME \"p.bin\";:FILE:READ:EXEC?");
    auto reply = client.read_reply(65536);
    EXPECT_TRUE(reply == "#6200000" + std::string(data.begin(), data.end()) + "\n");
    EXPECT_EQ(client.query("STATUS:ERROR?"), "0,\"No error\"\n");  // the wait was no missing reply
}

TEST(Program, MalformedFramesEndTheConnection) {
    SimInstrument sim;
    {
        FrameClient client(sim.socket_path());
        // Half of the four bytes that hold the size asked for.
        std::uint8_t too_short[2] = {1, 0};
        client.send_frame(too_short, proto::kInRequest);  // an in-request carries 4 bytes
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        FrameClient client(sim.socket_path());
        // Well formed, but a request for no bytes can never be met, so it ends the connection as
        // well.
        client.request(0);
        EXPECT_TRUE(client.closed_by_peer());
    }
    FrameClient client(sim.socket_path());
    EXPECT_EQ(client.query("*OPC?"), "1\n");  // the instrument itself is fine
}

}  // namespace
