// The instrument on the LAN as independent hosts see it: pyvisa with its
// pure-Python backend (VXI-11 and the raw socket), lxi-tools, rpcinfo and a
// real rpcbind. Each test runs in a network namespace of its own (entered
// in main(), before any thread), with only the loopback device: the
// instruments take their standard ports at 127.0.0.x and nothing leaves the
// machine. Without the namespace (no root, no user namespaces) every test
// is skipped and says why.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_program.h"
#include "private_network.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOutcome;
using testsupport::ChildProgram;
using testsupport::LanInstrument;
using testsupport::RunChild;

std::string g_no_network;  // why there is no private network ("" when there is)

// Debian's interpreter, where python3-pyvisa-py is.
constexpr const char *kPython = "/usr/bin/python3";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LanPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_no_network.empty()) GTEST_SKIP() << g_no_network;
        if (RunChild({kPython, "-c", "import pyvisa, pyvisa_py"}).status != 0)
            GTEST_SKIP() << "no pyvisa-py for " << kPython << " (scripts/setup installs python3-pyvisa-py)";
        for (const char *program : {"lxi", "rpcinfo", "rpcbind"}) {
            tools_[program] = testsupport::FindProgram(program).string();
            if (tools_[program].empty())
                GTEST_SKIP() << "no " << program << " (scripts/setup installs lxi-tools and rpcbind)";
        }
    }

    // lan_peer.py COMMAND RESOURCE ARGS...: its lines of output.
    std::vector<std::string> pyvisa(const std::string &command, const std::string &resource,
                                    std::vector<std::string> args = {}) {
        std::vector<std::string> call{kPython, LAN_PEER_SCRIPT, command, resource};
        call.insert(call.end(), args.begin(), args.end());
        ChildOutcome outcome = RunChild(call);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return lines(outcome.out);
    }
    ChildOutcome tool(const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), tools_[name]);
        return RunChild(args);
    }

    std::map<std::string, std::string> tools_;
};

TEST_F(LanPeers, TwoInstrumentsAnswerPyvisaAndLxiOnBothProtocols) {
    LanInstrument first("127.0.0.2");
    LanInstrument second("127.0.0.3", {}, "KX7400113");
    for (const auto *instrument : {&first, &second}) {
        const std::string &ip = instrument->ip();
        const std::string idn = std::string("KESTRALE,KX740,KX740011") + (ip == "127.0.0.2" ? "2" : "3") + ",1.04";
        SCOPED_TRACE(ip);
        EXPECT_EQ(pyvisa("query", "TCPIP::" + ip + "::INSTR", {"*IDN?"}), std::vector<std::string>{idn});
        EXPECT_EQ(pyvisa("query", "TCPIP::" + ip + "::5025::SOCKET", {"*IDN?", "STAT:ERR?"}),
                  (std::vector<std::string>{idn, "0,\"No error\""}));
        auto vxi11 = tool("lxi", {"scpi", "--address", ip, "*IDN?"});
        EXPECT_EQ(vxi11.out, idn + "\n") << vxi11.err;
        auto raw = tool("lxi", {"scpi", "--address", ip, "--raw", "*IDN?"});
        EXPECT_EQ(raw.out, idn + "\n") << raw.err;
    }
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// Replies (a block of SIZE + 7 bytes) and writes (SIZE + 24 bytes) that end
// just below, at and just above 1024 and 4096 bytes, and a long one: the
// file comes back whole, on VXI-11 and on the raw socket, with every byte
// value (line feeds and '#' included) in it.
TEST_F(LanPeers, FilesOfEveryLengthAroundTheBufferSizesComeBackWhole) {
    LanInstrument instrument("127.0.0.2");
    const std::vector<std::string> sizes{"1",    "999",  "1000", "1001", "1016", "1017", "1018",
                                         "4072", "4073", "4089", "4090", "4091", "10000"};
    std::vector<std::string> expected;
    for (const auto &size : sizes) expected.push_back(size + " same");
    EXPECT_EQ(pyvisa("roundtrip", "TCPIP::127.0.0.2::INSTR", sizes), expected);
    EXPECT_EQ(pyvisa("roundtrip", "TCPIP::127.0.0.2::5025::SOCKET", sizes), expected);
}

// pyvisa-py 0.5.1 sets END only on a write's last piece of at most 1024
// bytes, while it cuts pieces of maxRecvSize: with a larger maxRecvSize a
// write whose last piece is 1025 bytes up to maxRecvSize goes without END,
// and the instrument rightly waits for the rest of that message. A second
// session then does not see the file. With 1024 (the default) every write
// ends.
TEST_F(LanPeers, PyvisaWritesEndOnlyWhenMaxRecvSizeIs1024) {
    struct Case {
        const char *max_recv_size;
        std::vector<std::string> expected;  // write sizes + 24 bytes: 1023, 1024, 1025, 4096, 4097, 10024
    };
    const Case cases[] = {
        {"1024", {"999 stored", "1000 stored", "1001 stored", "4072 stored", "4073 stored", "10000 stored"}},
        {"4096", {"999 stored", "1000 stored", "1001 missing", "4072 missing", "4073 stored", "10000 missing"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_recv_size);
        LanInstrument instrument("127.0.0.2", {"--max-recv-size", c.max_recv_size});
        EXPECT_EQ(pyvisa("stored", "TCPIP::127.0.0.2::INSTR", {"999", "1000", "1001", "4072", "4073", "10000"}),
                  c.expected);
        EXPECT_EQ(instrument.stop(), 0);
    }
}

// pyvisa-py locks without waitlock: the other session's lock is refused as
// locked (error 11), its write as an I/O error (the same error 11 below).
TEST_F(LanPeers, ALockOfOneSessionRefusesAnotherUntilReleased) {
    LanInstrument instrument("127.0.0.2");
    const std::string idn = "KESTRALE,KX740,KX7400112,1.04";
    EXPECT_EQ(pyvisa("lock", "TCPIP::127.0.0.2::INSTR"),
              (std::vector<std::string>{"first lock ok", "second lock VI_ERROR_RSRC_LOCKED", "second write VI_ERROR_IO",
                                        "first query ok " + idn, "first unlock ok", "second lock ok",
                                        "second query ok " + idn, "second unlock ok"}));
}

TEST_F(LanPeers, RpcinfoListsTheInstrumentsPortmapper) {
    LanInstrument instrument("127.0.0.2");
    auto listed = tool("rpcinfo", {"-p", "127.0.0.2"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string port = instrument.port("vxi11");
    ASSERT_FALSE(port.empty());
    auto table = lines(listed.out);
    ASSERT_EQ(table.size(), 4u) << listed.out;
    EXPECT_TRUE(table[1].starts_with("    395183    1   tcp  " + std::string(5 - port.size(), ' ') + port)) << table[1];
    EXPECT_EQ(table[2], "    100000    2   tcp    111  portmapper");
    EXPECT_EQ(table[3], "    100000    2   udp    111  portmapper");
}

// rpcbind in a mount namespace of its own, with /run a fresh tmpfs: its lock
// and socket files never meet a system rpcbind's.
TEST_F(LanPeers, WithRpcbindTheSystemsRpcbindListsTheRegistrationUntilItStops) {
    ChildProgram rpcbind({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount -t tmpfs tidewell-run /run && exec " + tools_["rpcbind"] + " -f"});
    ChildOutcome probe;
    for (int attempt = 0; attempt < 100; ++attempt) {  // until it answers
        probe = tool("rpcinfo", {"-p", "127.0.0.1"});
        if (probe.status == 0) break;
    }
    ASSERT_EQ(probe.status, 0) << probe.err << rpcbind.err();

    LanInstrument instrument("127.0.0.2", {"--rpcbind"});
    const std::string entry =
        "    395183    1   tcp  " + std::string(5 - instrument.port("vxi11").size(), ' ') + instrument.port("vxi11");
    auto listed = tool("rpcinfo", {"-p", "127.0.0.2"});
    EXPECT_NE(listed.out.find(entry), std::string::npos) << listed.out;
    auto vxi11 = tool("lxi", {"scpi", "--address", "127.0.0.2", "*IDN?"});
    EXPECT_EQ(vxi11.out, "KESTRALE,KX740,KX7400112,1.04\n") << vxi11.err;

    EXPECT_EQ(instrument.stop(), 0);
    listed = tool("rpcinfo", {"-p", "127.0.0.1"});
    EXPECT_EQ(listed.out.find("395183"), std::string::npos) << listed.out;
    rpcbind.Signal(SIGTERM);
    rpcbind.Finish(10s);
}

// Rebooting, it listens nowhere for the reboot time, then again at the
// same ports: the portmapper's table still holds.
TEST_F(LanPeers, RebootDropsTheHostsAndComesBackAtTheSamePorts) {
    LanInstrument instrument("127.0.0.2", {"--reboot-time", "200"});
    const std::string port = instrument.port("vxi11");
    auto reboot = tool("lxi", {"scpi", "--address", "127.0.0.2", "--raw", ":REBOOT:REBOOT:REBOOT"});
    EXPECT_EQ(reboot.status, 0) << reboot.err;
    ChildOutcome back;
    for (int attempt = 0; attempt < 100; ++attempt) {  // until it answers again
        back = tool("lxi", {"scpi", "--address", "127.0.0.2", "--raw", "--timeout", "1", "*IDN?"});
        if (back.out == "KESTRALE,KX740,KX7400112,1.04\n") break;
    }
    EXPECT_EQ(back.out, "KESTRALE,KX740,KX7400112,1.04\n") << back.err;
    auto listed = tool("rpcinfo", {"-p", "127.0.0.2"});
    EXPECT_NE(listed.out.find("395183    1   tcp  " + std::string(5 - port.size(), ' ') + port), std::string::npos)
        << listed.out;
    // Back in normal mode, as rebooted instruments come up by default.
    EXPECT_EQ(pyvisa("query", "TCPIP::127.0.0.2::INSTR", {"*IDN?", "STAT:ERR?"}),
              (std::vector<std::string>{"KESTRALE,KX740,KX7400112,1.04", "1,\"Not in update mode\""}));
    EXPECT_EQ(instrument.stop(), 0);
}

TEST_F(LanPeers, NetworkFaultsReachTheHosts) {
    {
        // device_write is call 1, device_read call 2: that read times out.
        LanInstrument instrument("127.0.0.2", {"--lan-rpc-error", "2=15"});
        EXPECT_EQ(pyvisa("query", "TCPIP::127.0.0.2::INSTR", {"*IDN?", "*IDN?"}),
                  (std::vector<std::string>{"VI_ERROR_TMO", "KESTRALE,KX740,KX7400112,1.04"}));
    }
    {
        LanInstrument instrument("127.0.0.2", {"--lan-rpc-error", "1=11"});
        EXPECT_EQ(pyvisa("query", "TCPIP::127.0.0.2::INSTR", {"*IDN?"}), std::vector<std::string>{"VI_ERROR_IO"});
    }
    {
        // "*IDN?\n" is cut after 3 bytes by a reset: no reply ever.
        LanInstrument instrument("127.0.0.2", {"--lan-reset-after", "3"});
        auto got = pyvisa("query", "TCPIP::127.0.0.2::5025::SOCKET", {"*IDN?"});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("Reset"), std::string::npos) << got[0];
        auto raw = tool("lxi", {"scpi", "--address", "127.0.0.2", "--raw", "--timeout", "2", "*IDN?"});
        EXPECT_EQ(raw.out.find("KESTRALE"), std::string::npos);
    }
    {
        LanInstrument instrument("127.0.0.2", {"--lan-silent"});
        auto raw = tool("lxi", {"scpi", "--address", "127.0.0.2", "--raw", "--timeout", "1", "*IDN?"});
        EXPECT_EQ(raw.out.find("KESTRALE"), std::string::npos);
        // Not even its portmapper answers.
        auto vxi11 = tool("lxi", {"scpi", "--address", "127.0.0.2", "--timeout", "1", "*IDN?"});
        EXPECT_NE(vxi11.status, 0);
        EXPECT_EQ(vxi11.out.find("KESTRALE"), std::string::npos);
    }
    {
        // Slow to accept, and yet every host gets its answer.
        LanInstrument instrument("127.0.0.2", {"--lan-accept-delay", "200"});
        EXPECT_EQ(pyvisa("query", "TCPIP::127.0.0.2::INSTR", {"*IDN?"}),
                  std::vector<std::string>{"KESTRALE,KX740,KX7400112,1.04"});
        auto raw = tool("lxi", {"scpi", "--address", "127.0.0.2", "--raw", "*IDN?"});
        EXPECT_EQ(raw.out, "KESTRALE,KX740,KX7400112,1.04\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_no_network = testsupport::EnterPrivateNetwork();
    return RUN_ALL_TESTS();
}
