/*
 * Covers the text side of LAN instruments, from finding them to reading their replies. Resource
 * strings are parsed one at a time and then as a comma-separated list, where a bad entry is
 * dropped without spoiling the rest. An identity reply yields a serial number, or an empty string
 * if the field is unusable. Last comes the scanner that finds the end of a message on a raw
 * socket, where line feeds inside a binary block must not count.
 */
#include "meterio/lan_hosts.h"
#include "meterio/lan_resource.h"
#include "meterio/socket_message.h"
#include "meterio/transport_lan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meterio {
namespace {

using Kind = LanResource::Kind;

TEST(LanResource, ParsesStrictly) {
    // One character over the 63 that DNS allows in a label.
    const std::string long_label(64, 'a');
    const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(63, 'd');  // 255 bytes
    // The defaults let a refused row give just its text and result; the remaining fields are not
    // compared for it.
    const struct {
        std::string text;
        MioError result;
        Kind kind = Kind::vxi11;
        std::string host = {};
        // Zero stands for no port, as in the INSTR rows; a SOCKET resource must give one from 1 to
        // 65535.
        std::uint16_t port = 0;
        // An INSTR resource without a device name gets inst0, while a SOCKET resource has none.
        std::string device = {};
        unsigned board = 0;
    } cases[] = {
        {"TCPIP::127.0.0.5::INSTR", MIO_OK, Kind::vxi11, "127.0.0.5", 0, "inst0", 0},
        {"tcpip0::meter-3.lab::inst1::instr", MIO_OK, Kind::vxi11, "meter-3.lab", 0, "inst1", 0},
        {"TCPIP2::host::gpib0,5::INSTR", MIO_OK, Kind::vxi11, "host", 0, "gpib0,5", 2},
        {"TCPIP::[0:0:0:0:0:0:0:1]::INSTR", MIO_OK, Kind::vxi11, "0:0:0:0:0:0:0:1", 0, "inst0", 0},
        {"TCPIP::[::1]::5025::SOCKET", MIO_OK, Kind::socket, "::1", 5025, "", 0},
        {"TcpIp::127.0.0.2::65535::Socket", MIO_OK, Kind::socket, "127.0.0.2", 65535, "", 0},
        // Malformed structure.
        {"", MIO_ERR_ADDRESS},
        {"TCPIP", MIO_ERR_ADDRESS},
        {"TCPIP::", MIO_ERR_ADDRESS},
        {"TCPIP::host", MIO_ERR_ADDRESS},
        {"TCPIP::host::", MIO_ERR_ADDRESS},
        {"TCPIP::::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::INSTR::", MIO_ERR_ADDRESS},
        {"TCPIP::host::inst0::INSTR::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::INSTRX", MIO_ERR_ADDRESS},
        {"TCPIP::host::5025::INSTR", MIO_ERR_ADDRESS},  // a device name starts with a letter
        {"TCPIP::host::SOCKET", MIO_ERR_ADDRESS},       // the port is not optional
        {"TCPIP::host::inst0::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP::host:5025::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP:host::INSTR", MIO_ERR_ADDRESS},
        {" TCPIP::host::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::INSTR ", MIO_ERR_ADDRESS},
        {"USB::0x1234::0x5678::SN::INSTR", MIO_ERR_ADDRESS},
        {"TCPIPX::host::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP-1::host::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP1234::host::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::hislip0::INSTR", MIO_ERR_ADDRESS},
        // Ports.
        {"TCPIP::host::0::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP::host::65536::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP::host::005025::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP::host::+5025::SOCKET", MIO_ERR_ADDRESS},
        {"TCPIP::host::99999999999999999999::SOCKET", MIO_ERR_ADDRESS},
        // Hosts.
        {"TCPIP::" + long_label + "::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::" + long_host + "::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::-host::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host-::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::a..b::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::a_b::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::../x::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::a/b::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::10.1::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::256.0.0.1::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::0:0:0:0:0:0:0:1::INSTR", MIO_ERR_ADDRESS},  // IPv6 needs its brackets
        {"TCPIP::[::1::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::[]::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::[127.0.0.1]::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::[::1%lo]::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::[::1]x::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host\n::INSTR", MIO_ERR_ADDRESS},
        {std::string("TCPIP::ho\0st::INSTR", 19), MIO_ERR_ADDRESS},
        {"TCPIP::caf\xc3\xa9::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::inst 0::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::host::" + std::string(33, 'd') + "::INSTR", MIO_ERR_ADDRESS},
        {"TCPIP::" + std::string(400, 'a') + "::INSTR", MIO_ERR_ADDRESS},
    };
    for (const auto &c : cases) {
        LanResource resource;
        // The marker shows that a refused text leaves the caller's resource alone, so a
        // half-parsed host can never be mistaken for a result.
        resource.host = "untouched";
        ASSERT_EQ(parse_lan_resource(c.text, resource), c.result) << c.text;
        if (c.result != MIO_OK) {
            EXPECT_EQ(resource.host, "untouched") << c.text;
            continue;
        }
        EXPECT_EQ(resource.kind, c.kind) << c.text;
        EXPECT_EQ(resource.host, c.host) << c.text;
        EXPECT_EQ(resource.port, c.port) << c.text;
        EXPECT_EQ(resource.device, c.device) << c.text;
        EXPECT_EQ(resource.board, c.board) << c.text;
    }
}

TEST(LanResource, HostListSkipsBadEntriesAndRepeats) {
    const auto resources =
        parse_lan_hosts(" TCPIP::127.0.0.2::5025::SOCKET ,junk,,TCPIP::127.0.0.3::INSTR,TCPIP::127.0.0.2::5025::SOCKET,"
                        "TCPIP::127.0.0.2::INSTR");
    // A fatal check, because the lines below index into the vector.
    ASSERT_EQ(resources.size(), 3u);
    EXPECT_EQ(resources[0].kind, Kind::socket);
    EXPECT_EQ(resources[1].host, "127.0.0.3");
    EXPECT_EQ(resources[2].kind, Kind::vxi11);
    EXPECT_EQ(resources[2].host, "127.0.0.2");
}

TEST(LanResource, HostListIsBounded) {
    std::string many;
    // Each name is different, so the count is cut by the limit and not by the removal of repeats.
    for (int i = 0; i < 100; ++i) {
        many += "TCPIP::host" + std::to_string(i) + "::INSTR,";
    }
    EXPECT_EQ(parse_lan_hosts(many).size(), kLanHostsMax);

    // Beyond the text bound nothing is read, and no entry is cut in two.
    std::string text = "TCPIP::first::INSTR," + std::string(kLanHostsTextMax, ' ') + ",TCPIP::last::INSTR";
    const auto resources = parse_lan_hosts(text);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].host, "first");
}

// The serial is the third comma-separated field, with blanks and line ending trimmed; the field
// after it may be absent. What is left must still pass as a serial, so "S/N 1" and "usb:X" give an
// empty string.
TEST(LanResource, SerialFromIdentity) {
    const struct {
        std::string reply;
        std::string serial;
    } cases[] = {
        {"MAKER,MODEL,SN123,1.0\n", "SN123"},
        {"MAKER,MODEL, SN123 ,1.0", "SN123"},
        {"MAKER,MODEL,SN123\r\n", "SN123"},
        {"MAKER,MODEL,,1.0\n", ""},
        {"MAKER,MODEL\n", ""},
        {"MAKER,MODEL,S/N 1,1.0\n", ""},
        {"MAKER,MODEL,usb:X,1.0\n", ""},
        {"MAKER,MODEL," + std::string(MIO_SERIAL_MAX + 1, 'A') + ",1.0\n", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(serial_from_identity(c.reply), c.serial) << c.reply;
    }
}

// Feeds a message in pieces of `step` bytes; how many bytes the scanner
// took before it said the message ended (or failed).
struct ScanOutcome {
    SocketMessageScanner::Result result;
    std::size_t used;
};

ScanOutcome scan_in_steps(const std::string &text, std::size_t step) {
    SocketMessageScanner scanner;
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    std::size_t total = 0;
    // One scanner sees all pieces, so its state has to survive between calls. The loop relies on
    // scan taking at least one byte whenever it asks for more; otherwise total would stand still.
    while (total < bytes.size()) {
        std::size_t used = 0;
        const auto r = scanner.scan(bytes.subspan(total, std::min(step, bytes.size() - total)), used);
        // Added before the result is looked at, so the bytes taken from the final piece are
        // counted as well.
        total += used;
        if (r != SocketMessageScanner::Result::more) {
            return {r, total};
        }
    }
    return {SocketMessageScanner::Result::more, total};
}

TEST(SocketMessage, EndsAtTheLineFeedOutsideBlocks) {
    using R = SocketMessageScanner::Result;
    const struct {
        std::string text;
        R result;
        // Counts everything up to and including the closing line feed: "#15a\nb\nc\n" is 3 header
        // bytes, 5 block bytes and 1 line feed, so 9. On invalid input the offending byte is not
        // counted, so "#0abc\n" stops at 1.
        std::size_t used;
    } cases[] = {
        {"1.5\nnext", R::ended, 4},
        {"#15a\nb\nc\n", R::ended, 9},                  // the block's bytes hold line feeds
        {"#210\n\n\n\n\n\n\n\n\n\n\nX", R::ended, 15},  // ten line feeds, then its own
        {"CURV #13a\nb\n", R::ended, 12},               // a block after text
        {"#10\n", R::ended, 4},                         // an empty block
        {"#H1F\n", R::ended, 5},                        // "#" before a letter is text
        {"#\n", R::ended, 2},
        {"##15abcde\n", R::ended, 10},
        {"#0abc\n", R::invalid, 1},
        {"#2x1abc\n", R::invalid, 2},
        {"#15ab", R::more, 5},
        {"#9", R::more, 2},
    };
    for (const auto &c : cases) {
        // Single bytes put a call boundary at every position, steps of three split headers and
        // blocks unevenly, and the full size passes everything at once. The outcome must not
        // depend on how the network cut the message.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
            const auto outcome = scan_in_steps(c.text, step);
            EXPECT_EQ(outcome.result, c.result) << c.text << " in steps of " << step;
            EXPECT_EQ(outcome.used, c.used) << c.text << " in steps of " << step;
        }
    }
}

TEST(SocketMessage, LargestBlockLengthIsCountedNotHeld) {
    SocketMessageScanner scanner;
    const std::string header = "#9999999999";
    std::size_t used = 0;
    EXPECT_EQ(scanner.scan(std::as_bytes(std::span(header.data(), header.size())), used),
              SocketMessageScanner::Result::more);
    // All 1,048,576 bytes are line feeds, yet none ends the message, because the announced block
    // of 999,999,999 bytes still has 998,951,423 to go.
    const std::vector<std::byte> chunk(1u << 20, std::byte{'\n'});
    EXPECT_EQ(scanner.scan(chunk, used), SocketMessageScanner::Result::more);
    // The count covers this call alone and does not include the 11 header bytes taken before.
    EXPECT_EQ(used, chunk.size());
}

}  // namespace
}  // namespace meterio
