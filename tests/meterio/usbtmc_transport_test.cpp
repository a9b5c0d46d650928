// The usbtmc transport and the session logic over it, against a double of
// the kernel driver (no device exists on build machines).
#include "meterio/registry.h"
#include "meterio/transport_usbtmc.h"
#include "tests/meterio/usbtmc_double.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace meterio::test {
namespace {

// The identity reply is 24 bytes long, and the line feed at its end is one of them. Tests compare
// what they receive with the whole string, so a session that stripped the terminator would fail
// them. Several tests derive their transfer counts from this length.
constexpr std::string_view kIdentity = "Maker,Model 7,AB12,1.02\n";

// The span refers to the characters of the argument and copies nothing, so the text has to outlive
// the call that uses it. The string literals passed throughout the tests do.
std::span<const std::byte> bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte *>(text.data()), text.size()};
}

// Plays the instrument: it maps one complete message to the replies it causes. Messages such as
// "*RST" fall through to an empty list, and a receive after them runs into the time-out. The tests
// of broken exchanges rely on that.
std::vector<std::string> idn_responder(const std::string &message) {
    if (message == "*IDN?") {
        return {std::string(kIdentity)};
    }
    // The arguments after the question mark are ignored, so the block is the same for whatever
    // address and count are asked for. In "#212" the 2 says that two length digits follow, and 12
    // is the number of data bytes in "hello, world". The line feed after them is not part of the
    // data.
    if (message.starts_with(":DUMPBIN?")) {
        return {"#212hello, world\n"};
    }
    return {};
}

// Runs a real Registry and UsbtmcTransport over two doubles, one for the driver and one for the
// sysfs tree. plug() enters a device in both, open() finds it through sysfs and opens it at the
// driver, and the remaining helpers carry out exchanges over the session. Tests steer faults and
// count bus traffic through the FakeInstrument that plug() returns. Kernel behaviour is set in
// driver_ before open(), because opening already decides whether the driver can be used.
class UsbtmcTransportTest : public ::testing::Test {
protected:
    UsbtmcTransportTest() {
        std::vector<std::unique_ptr<Transport>> transports;
        transports.push_back(std::make_unique<UsbtmcTransport>(driver_, sysfs_.class_dir(), sysfs_.dev_dir()));
        registry_ = std::make_unique<Registry>(std::move(transports), [](std::string_view) { return true; });
    }

    // Nodes given the same port are interfaces of one device, while different ports make different
    // devices even when the serial number is equal. The returned reference stays in use after
    // further plug() calls, so the driver double must keep its instruments at fixed addresses.
    FakeInstrument &plug(const std::string &node, const std::string &port, const std::string &serial,
                         unsigned interface = 0) {
        sysfs_.add_node(node, port, serial, true, interface);
        FakeInstrument instrument;
        // The path has to be the one the transport builds from the same device directory and the
        // node name. Otherwise sysfs would list a device which the driver double does not know.
        instrument.node = sysfs_.dev_dir() + "/" + node;
        instrument.interface = interface;
        instrument.respond = idn_responder;
        return driver_.add(std::move(instrument));
    }

    // Hands back a session whose last reference is the caller's, so dropping the pointer closes
    // the connection. A failed open is recorded without ending the test, which is why callers
    // check for null before using the result.
    std::shared_ptr<Session> open(const std::string &address) {
        std::int32_t id = -1;
        EXPECT_EQ(registry_->open(address, id), MIO_OK) << address;
        auto session = registry_->find(id);
        registry_->close(id);  // the test's reference keeps it open
        return session;
    }

    // Offers a buffer of the given size and cuts the string to the bytes actually placed. As the
    // count starts at 0, a call that fails before placing anything leaves the text empty, and
    // tests use this to show that no stray data came with an error.
    MioError receive(Session &session, std::string &text, std::size_t size = 256) {
        text.assign(size, '\0');
        std::size_t placed = 0;
        const auto r = session.receive({reinterpret_cast<std::byte *>(text.data()), text.size()}, placed);
        text.resize(placed);
        return r;
    }

    // An error is recorded but does not stop the test; the text then holds whatever was placed.
    // Callers that loop on the result must therefore check for an empty part.
    std::string receive_text(Session &session, std::size_t size = 256) {
        std::string text;
        EXPECT_EQ(receive(session, text, size), MIO_OK);
        return text;
    }

    // *IDN? and its whole reply.
    void expect_identity(Session &session) {
        // ASSERT leaves this helper and not the calling test, which goes on after a failed send.
        // Bytes left over from an earlier exchange would turn up in the comparison below, so tests
        // call this helper last to show that the link is in step again.
        ASSERT_EQ(session.send_message(bytes("*IDN?")), MIO_OK);
        EXPECT_EQ(receive_text(session), kIdentity);
    }

    // Reads the header first, because its length decides the size of the buffer for the data. For
    // "#212hello, world" and its line feed the length is 12, the buffer has 13 bytes and the
    // result is cut back to 12.
    MioError read_block(Session &session, std::string &data) {
        std::uint32_t length = 0;
        if (const auto r = session.receive_block_header(length); r != MIO_OK) {
            return r;
        }
        // The spare byte gives a wrongly delivered line feed somewhere to go: it would show up as
        // an extra character in the result and fail the comparison.
        data.assign(length + 1, '\0');
        std::size_t placed = 0;
        bool end = false;
        const auto r =
            session.receive_block_data({reinterpret_cast<std::byte *>(data.data()), data.size()}, placed, end);
        data.resize(placed);
        // Success without the end flag means the block was not read to its end. Turning that into
        // an error lets tests check both conditions by comparing with MIO_OK.
        if (r == MIO_OK && !end) {
            return MIO_ERR_STATE;
        }
        return r;
    }

    // The registry owns a transport that works on the two doubles, so it is declared after them
    // and destroyed before them.
    FakeUsbtmcDriver driver_;
    FakeSysfs sysfs_;
    std::unique_ptr<Registry> registry_;
};

// --- finding and opening -------------------------------------------------

TEST_F(UsbtmcTransportTest, SearchListsUsbDevicesWithUsableSerialNumbers) {
    // The search reads sysfs alone. The entries added below directly through sysfs_ have no
    // instrument behind them at the driver, and the two usable devices are found without a
    // descriptor being opened.
    plug("usbtmc3", "1-2", "AB12");
    plug("usbtmc10", "1-3", "CD34");
    sysfs_.add_node("usbtmc4", "1-4", "has blank");    // refused serial number
    sysfs_.add_node("usbtmc5", "1-5", "");             // no serial attribute
    sysfs_.add_node("usbtmc6", "1-6", "EF56", false);  // parent is no USB device
    sysfs_.add_node("usbtmcX", "1-7", "GH78");         // not a usbtmc node name

    std::vector<std::string> addresses;
    ASSERT_EQ(registry_->search(addresses), MIO_OK);
    EXPECT_EQ(addresses, (std::vector<std::string>{"usbtmc:AB12", "usbtmc:CD34"}));
    EXPECT_EQ(driver_.open_descriptors(), 0) << "the search must not open devices";
}

// Text order would give usbtmc1, usbtmc10, usbtmc2. The transport is asked directly here because
// the registry's addresses carry serial numbers and do not show node names.
TEST_F(UsbtmcTransportTest, NodesAreOrderedByNumberNotByText) {
    plug("usbtmc10", "1-1", "AA10");
    plug("usbtmc2", "1-2", "AA02");
    plug("usbtmc1", "1-3", "AA01");
    UsbtmcTransport transport(driver_, sysfs_.class_dir(), sysfs_.dev_dir());
    std::vector<UsbtmcTransport::Node> nodes;
    ASSERT_EQ(transport.nodes(nodes), MIO_OK);
    std::vector<std::string> names;
    for (const auto &node : nodes) {
        names.push_back(node.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"usbtmc1", "usbtmc2", "usbtmc10"}));
}

// Both nodes sit on port 1-4, so the equal serial number is no duplicate. Interface 0 has the
// higher node number, 11 against 2, and is plugged last; choosing by node number or by order of
// arrival would open the wrong one.
TEST_F(UsbtmcTransportTest, DeviceWithTwoInterfacesIsListedOnceAndOpenedThroughTheFirstInterface) {
    FakeInstrument &second = plug("usbtmc2", "1-4", "AB12", 1);
    FakeInstrument &first = plug("usbtmc11", "1-4", "AB12", 0);
    std::vector<std::string> addresses;
    ASSERT_EQ(registry_->search(addresses), MIO_OK);
    EXPECT_EQ(addresses, std::vector<std::string>{"usbtmc:AB12"});

    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    expect_identity(*session);
    EXPECT_EQ(first.messages, std::vector<std::string>{"*IDN?"});
    EXPECT_TRUE(second.messages.empty());
}

// The ids are read as hexadecimal in either case of letters, so "F00D" becomes 0xf00d. CD34 has
// interfaces 2 and 3, and the lower one is reported. An address without a serial number is an
// address error, not a missing device, and after any of the failures here the ids read 0, 0 and
// -1.
TEST_F(UsbtmcTransportTest, UsbIdsAreTheDevicesAndTheInterfaceIsTheOneOpened) {
    sysfs_.add_node("usbtmc0", "1-1", "AB12", true, 0, "1d6b", "0104");
    sysfs_.add_node("usbtmc3", "1-2", "CD34", true, 2, "F00D", "000a");
    sysfs_.add_node("usbtmc4", "1-2", "CD34", true, 3, "F00D", "000a");
    sysfs_.add_node("usbtmc5", "1-3", "EF56", true, 0, "zz12", "0104");  // no hexadecimal id: not listed
    const struct {
        const char *address;
        MioError result;
        MioUsbIds ids;
    } cases[] = {
        {"usbtmc:AB12", MIO_OK, {0x1d6b, 0x0104, 0}},   {"usb:CD34", MIO_OK, {0xf00d, 0x000a, 2}},
        {"usbtmc:EF56", MIO_ERR_NOT_FOUND, {0, 0, -1}}, {"usbtmc:GONE", MIO_ERR_NOT_FOUND, {0, 0, -1}},
        {"usbtmc:", MIO_ERR_ADDRESS, {0, 0, -1}},
    };
    for (const auto &c : cases) {
        // Set afresh for each case, so that ids found for one address cannot pass for the result
        // of the next.
        MioUsbIds ids{0, 0, -1};
        EXPECT_EQ(registry_->usb_ids(c.address, ids), c.result) << c.address;
        EXPECT_EQ(ids.vendorId, c.ids.vendorId) << c.address;
        EXPECT_EQ(ids.productId, c.ids.productId) << c.address;
        EXPECT_EQ(ids.interfaceNumber, c.ids.interfaceNumber) << c.address;
    }
    EXPECT_EQ(driver_.open_descriptors(), 0) << "reading ids must not open devices";
}

// Two ports with one serial number are two devices, and the address cannot tell them apart. The
// search reports the conflict but still fills the list, with the shared address once, so a caller
// must not take the error to mean an empty result.
TEST_F(UsbtmcTransportTest, SameSerialNumberOnTwoDevicesIsAnErrorTheUserSees) {
    plug("usbtmc0", "1-1", "AB12");
    plug("usbtmc1", "1-2", "AB12");
    plug("usbtmc2", "1-3", "CD34");
    std::vector<std::string> addresses;
    EXPECT_EQ(registry_->search(addresses), MIO_ERR_DUPLICATE);
    EXPECT_EQ(addresses, (std::vector<std::string>{"usbtmc:AB12", "usbtmc:CD34"}));

    for (const char *address : {"usbtmc:AB12", "usb:AB12"}) {
        // Starting at 99 shows that the failed open itself writes -1; an id left untouched would
        // be noticed.
        std::int32_t id = 99;
        EXPECT_EQ(registry_->open(address, id), MIO_ERR_DUPLICATE) << address;
        EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(driver_.open_descriptors(), 0);
    // The others stay usable, also through "usb:".
    auto other = open("usb:CD34");
    ASSERT_NE(other, nullptr);
    expect_identity(*other);
}

// A class directory that does not exist counts as an empty one and not as a failure. The list
// starts with an entry to show that the search empties it even when it finds nothing.
TEST_F(UsbtmcTransportTest, MissingUsbmiscClassMeansNoDevice) {
    std::vector<std::unique_ptr<Transport>> transports;
    transports.push_back(std::make_unique<UsbtmcTransport>(driver_, sysfs_.class_dir() + "/absent", "/dev"));
    Registry registry(std::move(transports), [](std::string_view) { return true; });
    std::vector<std::string> addresses{"stale"};
    EXPECT_EQ(registry.search(addresses), MIO_OK);
    EXPECT_TRUE(addresses.empty());
}

// Opening picks the node by serial number, not the first one listed, and leaves the instrument
// with a time-out of 10000 ms, end-of-message set and one device clear done. Other tests count
// their clears from that one.
TEST_F(UsbtmcTransportTest, OpensTheNodeOfTheSerialNumberSetsItUpAndClearsIt) {
    plug("usbtmc3", "1-2", "AB12");
    FakeInstrument &wanted = plug("usbtmc7", "1-3", "CD34");
    auto session = open("usb:CD34");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(driver_.open_descriptors(), 1);
    EXPECT_EQ(wanted.timeout_ms, 10000u);
    EXPECT_TRUE(wanted.eom);
    EXPECT_EQ(wanted.clears, 1);

    std::int32_t id = -1;
    EXPECT_EQ(registry_->open("usbtmc:ZZ99", id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(id, -1);
}

// Each errno of the driver's open becomes an error the user can act on: missing rights, a device
// that is gone, or, for EBUSY, the general MIO_ERR_OPEN. The id is -1 after each of them and no
// descriptor stays open.
TEST_F(UsbtmcTransportTest, FailedOpenSaysWhy) {
    const struct {
        int error;
        MioError result;
    } cases[] = {
        {EACCES, MIO_ERR_ACCESS},    {EPERM, MIO_ERR_ACCESS},  // node permissions: the udev rule
        {ENOENT, MIO_ERR_NOT_FOUND}, {ENODEV, MIO_ERR_NOT_FOUND}, {ENXIO, MIO_ERR_NOT_FOUND}, {EBUSY, MIO_ERR_OPEN},
    };
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    for (const auto &c : cases) {
        in.open_errno = c.error;
        std::int32_t id = 99;
        EXPECT_EQ(registry_->open("usbtmc:AB12", id), c.result) << std::strerror(c.error);
        EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(driver_.open_descriptors(), 0);
}

// --- kernel versions ------------------------------------------------------

TEST_F(UsbtmcTransportTest, DriverVersionDecidesHowTheLinkWorksOrThatItCannot) {
    // A driver like that of 4.18 is refused at open whichever errno it gives for an unknown ioctl,
    // and 4.19 is accepted with either. The outcome must not depend on EBADRQC or ENOTTY alone.
    const struct {
        FakeKernel kernel;
        int unknown;  // what an unknown ioctl fails with
        MioError open;
    } cases[] = {
        {FakeKernel::linux_4_20, EBADRQC, MIO_OK},        {FakeKernel::linux_4_19, EBADRQC, MIO_OK},
        {FakeKernel::linux_4_19, ENOTTY, MIO_OK},         {FakeKernel::linux_4_18, EBADRQC, MIO_ERR_DRIVER},
        {FakeKernel::linux_4_18, ENOTTY, MIO_ERR_DRIVER},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        driver_.kernel = c.kernel;
        driver_.unknown_ioctl_errno = c.unknown;
        const std::string serial = "K" + std::to_string(n);
        FakeInstrument &in = plug("usbtmc" + std::to_string(n), "1-" + std::to_string(n + 1), serial);
        ++n;
        // The fixture's open() expects success, so this test goes to the registry itself to be
        // able to see MIO_ERR_DRIVER.
        std::int32_t id = -1;
        ASSERT_EQ(registry_->open("usbtmc:" + serial, id), c.open);
        if (c.open != MIO_OK) {
            EXPECT_EQ(driver_.open_descriptors(), 0);
            continue;
        }
        auto session = registry_->find(id);
        ASSERT_NE(session, nullptr);
        // Three pieces make one message: ":DATA #15" announces five bytes, and "ab" and "cde"
        // supply them. End-of-message goes with the last write alone; set any earlier, it would
        // split the message at the instrument.
        ASSERT_EQ(session->send_piece(bytes(":DATA #15"), false), MIO_OK);
        ASSERT_EQ(session->send_piece(bytes("ab"), false), MIO_OK);
        ASSERT_EQ(session->send_piece(bytes("cde"), true), MIO_OK);
        EXPECT_EQ(in.messages, std::vector<std::string>{":DATA #15abcde"});
        EXPECT_EQ(in.write_eom, (std::vector<bool>{false, false, true}));

        // A reply that fills the buffer exactly, then the next exchange
        // without waiting for more of it; and a block.
        ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
        EXPECT_EQ(receive_text(*session, kIdentity.size()), kIdentity);
        ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H0,12,BYTE,0")), MIO_OK);
        std::string block;
        EXPECT_EQ(read_block(*session, block), MIO_OK);
        EXPECT_EQ(block, "hello, world");
        expect_identity(*session);
        // Neither an unsent reply nor an unread transfer may remain, or it would answer the next
        // request.
        EXPECT_TRUE(in.replies.empty() && in.bulk_in.empty());
        EXPECT_EQ(in.clears, 1) << "only the one at open: no exchange broke";
        // This session is still held by the registry, unlike those from the fixture's open(), so
        // it has to be closed by id. Together with the local pointer going out of scope this
        // releases the descriptor; the refused cases that follow expect a count of 0.
        EXPECT_EQ(registry_->close(id), MIO_OK);
    }
}

// With 5-byte buffers the 24 bytes arrive as four full parts and one of 4 bytes. A full buffer
// must not be taken for the end of the reply, and the rest must wait for the next call.
TEST_F(UsbtmcTransportTest, OnLinux419ALongReplyIsReadToItsEndAcrossSmallBuffers) {
    driver_.kernel = FakeKernel::linux_4_19;
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    std::string reply;
    while (reply.size() < kIdentity.size()) {
        const auto part = receive_text(*session, 5);
        // An empty part would never bring the loop to its end, so the test stops here instead of
        // spinning.
        ASSERT_FALSE(part.empty());
        reply += part;
    }
    EXPECT_EQ(reply, kIdentity);
    expect_identity(*session);  // nothing of the first reply is left
    EXPECT_EQ(in.clears, 1);
}

TEST_F(UsbtmcTransportTest, LargeBlockArrivesWholeWhateverTheDriverAndTheInstrumentsTransferSize) {
    // The sum is 1355793 bytes. That has seven digits, hence the "#7" of the header below, and it
    // is the count named in the request.
    std::string payload(1024u * 1024u + 300u * 1024u + 17u, '\0');  // more than one 4.19 read
    // Multiplying by 7 alone would repeat every 256 bytes. The second term shifts the pattern, so
    // byte 0 is 0 and byte 256 is 1, and a chunk that is lost, repeated or swapped shows. The
    // values include line feeds, the first at index 38, so a reader that stopped at one inside the
    // data would fail as well.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 7u + i / 251u) & 0xffu);
    }
    const std::string reply = "#7" + std::to_string(payload.size()) + payload + "\n";
    const struct {
        FakeKernel kernel;
        std::size_t max_transfer;
    } cases[] = {
        {FakeKernel::linux_4_20, std::numeric_limits<std::size_t>::max()},
        {FakeKernel::linux_4_20, 64u * 1024u},
        {FakeKernel::linux_4_20, 5},
        {FakeKernel::linux_4_19, std::numeric_limits<std::size_t>::max()},
        // 4.19: transfers smaller than asked for are taken for the end of
        // the reply except inside the block's data.
        {FakeKernel::linux_4_19, 64u * 1024u},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        driver_.kernel = c.kernel;
        const std::string serial = "B" + std::to_string(n);
        FakeInstrument &in = plug("usbtmc" + std::to_string(n), "1-" + std::to_string(n + 1), serial);
        ++n;
        in.max_transfer = c.max_transfer;
        // Whatever the message, the answer is the large block. The identity check at the end of
        // the case therefore needs the usual responder put back first.
        in.respond = [&](const std::string &) { return std::vector<std::string>{reply}; };
        auto session = open("usbtmc:" + serial);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H0,1355793,BYTE,0")), MIO_OK);
        std::string data;
        ASSERT_EQ(read_block(*session, data), MIO_OK);
        // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of binary
        // data twice.
        EXPECT_TRUE(data == payload);
        EXPECT_TRUE(in.replies.empty() && in.bulk_in.empty()) << "the line feed after the block was left";
        in.respond = idn_responder;
        expect_identity(*session);
    }
}

// Every reply length, through every driver, whatever size the instrument
// splits replies at: no exchange fails and no zero-length packet is left
// behind for the next one. The lengths are those around the sizes at which
// a driver leaves the packet (payloads 4096k-15..4096k-13 from Linux 4.20,
// 2033 on 4.19) and around the buffer sizes; the instrument splits at none,
// at common sizes and at a dangerous one itself.
TEST_F(UsbtmcTransportTest, NoReplyLengthLeavesAZeroLengthPacketBehind) {
    // The kernel with the fix and the one without it are separate cases, because the flag changes
    // what the driver does with the packet at the end of a transfer while the version stays the
    // same.
    struct Kernel {
        FakeKernel kernel;
        bool fix;
    };
    const Kernel kernels[] = {
        {FakeKernel::linux_4_20, false}, {FakeKernel::linux_4_20, true}, {FakeKernel::linux_4_19, false}};
    // The first value means the instrument does not split at all. 4082 is 4096 - 14 and so lies
    // within the dangerous range given above, for k = 1.
    const std::size_t splits[] = {std::numeric_limits<std::size_t>::max(), 2048, 4096, 65536, 4082};
    std::vector<std::size_t> lengths;
    // Each edge adds the seven lengths from edge - 5 to edge + 1. For 2036 that is 2031 to 2037,
    // which takes in 2033; for 4084 it is 4079 to 4085, which takes in 4081 to 4083. The last edge
    // repeats the second one 16 times 4096 bytes further on.
    for (const std::size_t edge : {2036u, 2048u, 4084u, 4096u, 8180u, 12276u, 65536u + 4084u}) {
        for (std::size_t n = edge - 5; n <= edge + 1; ++n) {
            lengths.push_back(n);
        }
    }
    int n = 0;
    for (const auto &k : kernels) {
        for (const std::size_t split : splits) {
            if (k.kernel == FakeKernel::linux_4_19 && split == 4082) {
                continue;  // 4.19 asks for less than that
            }
            SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(k.kernel)) + (k.fix ? " fixed" : "") + ", split " +
                         std::to_string(split));
            driver_.kernel = k.kernel;
            driver_.end_packet_fix = k.fix;
            const std::string serial = "Z" + std::to_string(n);
            FakeInstrument &in = plug("usbtmc" + std::to_string(n), "4-" + std::to_string(n), serial);
            ++n;
            in.max_transfer = split;
            auto session = open("usbtmc:" + serial);
            ASSERT_NE(session, nullptr);
            for (const std::size_t length : lengths) {
                SCOPED_TRACE(length);
                const std::string text(length, 'x');
                // As a text reply read into a large buffer, and as the data
                // of a block (with its header and line feed).
                const std::string block(length, 'b');
                // Six digits and the terminating zero take seven of the eight bytes. The longest
                // reply has 69621 bytes, so padding keeps the header at eight characters
                // throughout: 2033 becomes "#6002033".
                char digits[8];
                std::snprintf(digits, sizeof digits, "%06zu", length);
                const std::string block_reply = "#6" + std::string(digits) + block + "\n";
                // The replies are captured by reference and live for one length only. The
                // responder has to be replaced before the first message of the next length, as
                // happens here.
                in.respond = [&](const std::string &message) {
                    if (message == "TEXT?") {
                        return std::vector<std::string>{text};
                    }
                    if (message == "BLOCK?") {
                        return std::vector<std::string>{block_reply};
                    }
                    return idn_responder(message);
                };
                // 4.19 cannot tell a reply of a whole number of its reads
                // complete (see link/meterio.h).
                if (k.kernel != FakeKernel::linux_4_19 || length % 2032 != 0) {
                    ASSERT_EQ(session->send_message(bytes("TEXT?")), MIO_OK);
                    std::string reply;
                    ASSERT_EQ(receive(*session, reply, 128u * 1024u), MIO_OK);
                    EXPECT_EQ(reply.size(), length);
                }
                ASSERT_EQ(session->send_message(bytes("BLOCK?")), MIO_OK);
                std::string data;
                ASSERT_EQ(read_block(*session, data), MIO_OK);
                EXPECT_TRUE(data == block);
                expect_identity(*session);
                // Checked after every length, so that a packet left behind is reported at the
                // length that caused it and not at some later exchange.
                ASSERT_EQ(in.end_packets_left, 0);
                ASSERT_TRUE(in.bulk_in.empty());
            }
            EXPECT_EQ(in.clears, 1) << "an exchange failed and was cleared";
            if (split != 4082) {
                // The link's own sizes leave nothing to take out (that
                // costs a short time-out where the driver took it itself).
                EXPECT_EQ(in.raw_reads, 0);
            }
        }
    }
}

// --- settings and exchanges -----------------------------------------------

TEST_F(UsbtmcTransportTest, TimeoutUnitsBecomeMillisecondsOfAtLeastTheDriverMinimum) {
    // One unit is 100 ms. The two refused values must leave the setting alone, which is why they
    // expect the 60000 ms set by the case before them; the order of the cases matters.
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    const struct {
        std::int32_t units;
        MioError result;
        std::uint32_t ms;
    } cases[] = {{1, MIO_OK, 100}, {600, MIO_OK, 60000}, {0, MIO_ERR_ARGUMENT, 60000}, {-5, MIO_ERR_ARGUMENT, 60000}};
    for (const auto &c : cases) {
        EXPECT_EQ(session->set_timeout(c.units), c.result) << c.units;
        EXPECT_EQ(in.timeout_ms, c.ms) << c.units;
    }
}

// An instrument that splits a block at 4082 bytes leaves a zero-length
// packet to be taken out under the driver's shortest time-out. When the
// driver refuses to take the time-out back, the read says so, and the next
// exchange waits as long as was set, not 100 ms.
TEST_F(UsbtmcTransportTest, TimeoutTheDriverWouldNotTakeBackFailsTheReadThatLoweredIt) {
    const struct {
        int error;
        MioError result;
        bool goes_on;  // the link still works afterwards
    } cases[] = {
        {EINVAL, MIO_ERR_IO, true},
        {ENODEV, MIO_ERR_DISCONNECTED, false},
    };
    const std::string block(20000, 'b');
    const std::string block_reply = "#6020000" + block + "\n";
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        const std::string serial = "T" + std::to_string(n);
        FakeInstrument &in = plug("usbtmc" + std::to_string(n), "5-" + std::to_string(n + 1), serial);
        ++n;
        in.max_transfer = 4082;
        in.respond = [&](const std::string &message) {
            return message == "BLOCK?" ? std::vector<std::string>{block_reply} : idn_responder(message);
        };
        auto session = open("usbtmc:" + serial);
        ASSERT_NE(session, nullptr);
        // 20 units are 2000 ms, which differs from the 10000 ms set at open. The check at the end
        // can thus tell the user's own setting from the default.
        ASSERT_EQ(session->set_timeout(20), MIO_OK);
        ASSERT_EQ(in.timeout_ms, 2000u);
        // Lowered for the packet, then refused on the way back.
        in.refuse_set_timeout_at = in.set_timeouts + 2;
        in.timeout_errno = c.error;
        ASSERT_EQ(session->send_message(bytes("BLOCK?")), MIO_OK);
        std::string data;
        EXPECT_EQ(read_block(*session, data), c.result);
        EXPECT_EQ(in.raw_reads, 1);
        // Where the link goes on, the exchange has to bring the instrument back to 2000 ms
        // although restoring it failed before. After ENODEV the connection is finished and there
        // is nothing more to check.
        if (c.goes_on) {
            expect_identity(*session);
            EXPECT_EQ(in.timeout_ms, 2000u);
        }
    }
}

// At 4 bytes per transfer the 24-byte identity needs six of them. The reply is joined within a
// single receive, and the request must have gone out once, not once per transfer.
TEST_F(UsbtmcTransportTest, ReplyIsAssembledFromSeveralInTransfers) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 4;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    expect_identity(*session);
    EXPECT_EQ(in.messages, std::vector<std::string>{"*IDN?"});
}

// The 17 bytes come as "#212h", "ello,", " worl" and a last transfer with "d" and the line feed.
// The first carries data behind the header, which must be kept for the data call, and the last
// carries the terminator that must be consumed but not delivered.
TEST_F(UsbtmcTransportTest, BlockArrivesInSmallTransfersAndItsLineFeedIsConsumed) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 5;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H00000000,12,BYTE,0")), MIO_OK);
    std::string data;
    ASSERT_EQ(read_block(*session, data), MIO_OK);
    EXPECT_EQ(data, "hello, world");
    EXPECT_TRUE(in.replies.empty()) << "the terminating line feed was left unread";
}

// Three bytes per transfer split the identity into eight, so the flag is tested over several reads
// and not just one.
TEST_F(UsbtmcTransportTest, SignalsAreHeldBackWhileAReadWaits) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 3;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    expect_identity(*session);
    EXPECT_GT(in.reads, 1);
    EXPECT_TRUE(in.signals_held_in_read);
    sigset_t current;
    // With a null set this call changes nothing and just fetches the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    EXPECT_EQ(sigismember(&current, SIGINT), 0) << "the caller's signal mask is back as it was";
}

// --- broken exchanges and device clear -------------------------------------

TEST_F(UsbtmcTransportTest, TimeoutIsAnErrorAndTheDeviceIsClearedBeforeTheNextExchange) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    // The clear at open is already counted, so the test measures from here. The time-out itself
    // must not add to it; the clear is put off until the next exchange begins.
    const int at_open = in.clears;
    ASSERT_EQ(session->send_message(bytes("*RST")), MIO_OK);  // no reply
    std::string reply;
    EXPECT_EQ(receive(*session, reply, 16), MIO_ERR_TIMEOUT);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(in.clears, at_open);

    expect_identity(*session);
    EXPECT_EQ(in.clears, at_open + 1) << "one clear per time-out";
}

// Whatever the driver had to drop reads as 0 bytes with the attributes of
// the read before, which ended a message: that must not pass for an empty
// reply. The exchange is abandoned and the next one starts clean.
TEST_F(UsbtmcTransportTest, TransferTheDriverDroppedIsAProtocolErrorNotAnEmptyReply) {
    const struct {
        const char *what;
        void (*arrange)(FakeInstrument &);
    } cases[] = {
        {"late answer with an old tag", [](FakeInstrument &in) { in.answer_late = true; }},
        {"answer longer than asked for", [](FakeInstrument &in) { in.answer_too_long = true; }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string serial = "D" + std::to_string(n);
        FakeInstrument &in = plug("usbtmc" + std::to_string(n), "1-" + std::to_string(n + 1), serial);
        ++n;
        auto session = open("usbtmc:" + serial);
        ASSERT_NE(session, nullptr);
        expect_identity(*session);  // leaves end-of-message in the attributes
        // The precondition of the test: without the end-of-message bit left from a good read, a
        // dropped transfer could not look like a finished, empty reply.
        ASSERT_EQ(in.last_attributes, 1);
        c.arrange(in);
        ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
        std::string reply;
        // The two cases part here. An answer that is too long fails this read at once, while a
        // late one first causes a time-out and does its harm in the following exchange.
        const auto first = receive(*session, reply);
        if (first == MIO_ERR_TIMEOUT) {
            // The late answer comes to the next request.
            in.clear_errno = EPIPE;  // and the clear cannot remove it
            ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
            EXPECT_EQ(receive(*session, reply), MIO_ERR_PROTOCOL);
            // The clear has to work again, because the exchange that just failed is cleared by the
            // identity check below.
            in.clear_errno = 0;
        } else {
            EXPECT_EQ(first, MIO_ERR_PROTOCOL);
        }
        EXPECT_TRUE(reply.empty());
        expect_identity(*session);
    }
}

// The connection is closed right after a time-out, before any further exchange could have cleared
// the instrument. It falls to the clear at the next open to get rid of what is left.
TEST_F(UsbtmcTransportTest, ReplyLeftBehindByAClosedConnectionDoesNotAnswerTheNextOne) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    {
        std::int32_t id = -1;
        ASSERT_EQ(registry_->open("usbtmc:AB12", id), MIO_OK);
        auto session = registry_->find(id);
        ASSERT_EQ(session->send_message(bytes("*RST")), MIO_OK);
        std::string reply;
        ASSERT_EQ(receive(*session, reply), MIO_ERR_TIMEOUT);  // the request stays with the instrument
        ASSERT_EQ(registry_->close(id), MIO_OK);
    }
    // Shows that closing did not clear the instrument: the unanswered request is still there when
    // the second connection is opened.
    ASSERT_EQ(in.requests.size(), 1u);
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    expect_identity(*session);
}

// When the device clear fails, the session clears the halts of both bulk endpoints instead and
// carries on. The errno values also serve as node, port and serial numbers, which keeps the
// instruments apart.
TEST_F(UsbtmcTransportTest, RefusedDeviceClearFallsBackToResettingTheEndpoints) {
    for (const int error : {EPERM, EPIPE, ETIMEDOUT}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string serial = "C" + std::to_string(error);
        FakeInstrument &in = plug("usbtmc" + std::to_string(error), "2-" + std::to_string(error), serial);
        in.clear_errno = error;
        auto session = open("usbtmc:" + serial);  // the clear at open fails unnoticed
        ASSERT_NE(session, nullptr);
        // A failed attempt is counted too, so the second one below brings the count to 2.
        ASSERT_EQ(in.clears, 1);
        // Taken after the open, since opening may reset endpoints itself; only the two resets of
        // the recovery are to be counted.
        const int halts = in.halts;
        ASSERT_EQ(session->send_message(bytes("*RST")), MIO_OK);
        std::string reply;
        ASSERT_EQ(receive(*session, reply), MIO_ERR_TIMEOUT);
        in.requests.clear();  // the instrument gave up on the request itself

        expect_identity(*session);
        EXPECT_EQ(in.clears, 2);
        EXPECT_EQ(in.halts, halts + 2) << "both bulk endpoints";
        expect_identity(*session);
        EXPECT_EQ(in.clears, 2) << "the failed clear is not repeated";
    }
}

// With both the clear and the endpoint resets failing, the session gives up. The send that tried
// the recovery fails without writing its message, and later calls fail without touching the bus,
// so "*RST" remains the one message the instrument has seen.
TEST_F(UsbtmcTransportTest, ConnectionThatCannotBeClearedAtAllFailsAtOnceUntilReopened) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes("*RST")), MIO_OK);
    std::string reply;
    ASSERT_EQ(receive(*session, reply), MIO_ERR_TIMEOUT);
    in.clear_errno = ETIMEDOUT;
    in.halt_errno = EPIPE;
    EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_IO);
    const int clears = in.clears;
    const int halts = in.halts;
    EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_IO);
    EXPECT_EQ(session->set_timeout(20), MIO_ERR_IO);
    EXPECT_EQ(in.clears, clears) << "a broken connection makes no more bus traffic";
    EXPECT_EQ(in.halts, halts);
    EXPECT_TRUE(in.messages.size() == 1);

    in.clear_errno = 0;
    in.halt_errno = 0;
    // The old session must go first: while it exists, a second connection to the same instrument
    // is refused.
    session.reset();
    auto reopened = open("usbtmc:AB12");
    ASSERT_NE(reopened, nullptr);
    expect_identity(*reopened);
}

// After EINTR the session cannot know how much of the transfer took place, so it gives up the
// exchange instead of reading again. The unread reply is removed by the clear that precedes the
// next message.
TEST_F(UsbtmcTransportTest, InterruptedReadIsNotRestartedAndTheExchangeIsCleared) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    const int at_open = in.clears;
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    in.fail_next_read = EINTR;
    std::string reply;
    EXPECT_EQ(receive(*session, reply), MIO_ERR_IO);
    EXPECT_EQ(in.reads, 1) << "read() was tried again";
    EXPECT_EQ(in.polls, 0) << "an interrupted read is no sign of an unplug";
    expect_identity(*session);
    EXPECT_EQ(in.clears, at_open + 1);
}

// A stall of bulk-IN fails the read it happens in; the halt is cleared at
// once and the next exchange works. A halt left from an earlier connection
// is cleared at open (the kernel's clear leaves it).
TEST_F(UsbtmcTransportTest, HaltedBulkInIsClearedAndTheLinkGoesOn) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.in_halted = true;  // from an earlier connection
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(in.in_halted);
    expect_identity(*session);

    // The read counter goes up with each read, so this picks the very next one, the read for the
    // reply.
    in.stall_in_at_read = in.reads + 1;
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    std::string reply;
    EXPECT_EQ(receive(*session, reply), MIO_ERR_IO);
    EXPECT_EQ(in.polls, 0) << "a stall is the instrument's answer, not an unplug";
    EXPECT_FALSE(in.in_halted);
    expect_identity(*session);
    expect_identity(*session);
}

// The kernel's own clear reaches interface 0 only; an instrument whose
// usbtmc interface has another number is cleared through its own, and what
// waits in bulk-IN is read out when it says so.
TEST_F(UsbtmcTransportTest, InstrumentOnAnotherInterfaceIsClearedThroughThatInterface) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12", 2);
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(in.clears, 1);
    expect_identity(*session);

    // Leaves an answer in bulk-IN after the time-out, so that the clear has something to read out.
    // Had nothing been waiting, the check on raw_reads would say little.
    in.answer_late = true;  // the answer comes after the read gave up
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    std::string reply;
    ASSERT_EQ(receive(*session, reply), MIO_ERR_TIMEOUT);
    ASSERT_FALSE(in.bulk_in.empty());
    expect_identity(*session);
    EXPECT_EQ(in.clears, 2);
    EXPECT_GT(in.raw_reads, 0) << "bulk-IN was not read out";
    EXPECT_EQ(in.halts, 2 + 2) << "bulk-OUT and bulk-IN halts, at open and at the clear";
}

// One connection per instrument: a second one, of this program or another,
// is refused before anything reaches the instrument, and the first goes on.
TEST_F(UsbtmcTransportTest, SecondConnectionIsRefusedAndTheFirstGoesOn) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto first = open("usbtmc:AB12");
    ASSERT_NE(first, nullptr);
    // The block reply is pending while the second connection is tried. If the refused attempt
    // cleared the instrument, the read further down would find nothing.
    ASSERT_EQ(first->send_message(bytes(":DUMPBIN? #H0,12,BYTE,0")), MIO_OK);
    const int clears = in.clears;
    for (const char *address : {"usbtmc:AB12", "usb:AB12"}) {
        std::int32_t id = 99;
        EXPECT_EQ(registry_->open(address, id), MIO_ERR_IN_USE) << address;
        EXPECT_EQ(id, -1);
        // The holder can be asked for by either form of the address, and here it is this very
        // process, because both connections come from the same program.
        LockHolder holder;
        ASSERT_EQ(registry_->holder(address, holder), MIO_OK);
        EXPECT_EQ(holder.pid, ::getpid());
    }
    EXPECT_EQ(in.clears, clears) << "the refused connection cleared the instrument";
    EXPECT_EQ(driver_.open_descriptors(), 1);
    std::string data;
    EXPECT_EQ(read_block(*first, data), MIO_OK);
    EXPECT_EQ(data, "hello, world");

    // Dropping the last reference gives up the claim on the instrument: no holder is found any
    // more and a new connection is accepted.
    first.reset();
    LockHolder nobody;
    EXPECT_EQ(registry_->holder("usbtmc:AB12", nobody), MIO_ERR_NOT_FOUND);
    auto second = open("usbtmc:AB12");
    ASSERT_NE(second, nullptr);
    expect_identity(*second);
}

// --- unplug -----------------------------------------------------------------

TEST_F(UsbtmcTransportTest, UnplugInTheMiddleOfABlockIsReportedByTheFailingCallAndIsFinal) {
    // The error of the transfer alone does not tell an unplug from a bus fault, so the session
    // also asks whether the device is gone. With a late notice that question must wait for the
    // driver to learn of it; a time-out is the exception.
    const struct {
        int error;        // what the transfer in flight ends with
        bool late;        // the driver learns of the unplug only after the transfer failed
        MioError result;  // of the call during which it happened
    } cases[] = {
        {ESHUTDOWN, false, MIO_ERR_DISCONNECTED},
        {ESHUTDOWN, true, MIO_ERR_DISCONNECTED},
        {EPROTO, true, MIO_ERR_DISCONNECTED},
        {EILSEQ, true, MIO_ERR_DISCONNECTED},
        {ENOENT, true, MIO_ERR_DISCONNECTED},
        {ETIMEDOUT, false, MIO_ERR_DISCONNECTED},
        // A time-out is not waited upon: the driver does not know yet, the
        // next call finds out.
        {ETIMEDOUT, true, MIO_ERR_TIMEOUT},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + (c.late ? ", noticed late" : ""));
        const std::string serial = "U" + std::to_string(n);
        FakeInstrument &in = plug("usbtmc" + std::to_string(n), "1-" + std::to_string(n + 1), serial);
        ++n;
        in.max_transfer = 6;
        // Ten bytes lie behind the 4-byte header and short of the 17 bytes of the reply, so the
        // device goes while the data of the block is being read.
        in.unplug_after_read_bytes = 10;
        in.unplug_errno = c.error;
        in.unplug_noticed_late = c.late;
        auto session = open("usbtmc:" + serial);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H0,12,BYTE,0")), MIO_OK);
        std::string data;
        EXPECT_EQ(read_block(*session, data), c.result);
        // From here on the counter must stand still. In the case of the late time-out the
        // following send is the call that finds the device gone; in the others the session knows
        // already.
        const int reads = in.reads;
        EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_DISCONNECTED);
        EXPECT_EQ(session->set_timeout(5), MIO_ERR_DISCONNECTED);
        EXPECT_EQ(in.reads, reads);
        EXPECT_EQ(in.messages.size(), 1u);
    }
}

// The device goes after a successful open, and the driver notices late. The first send asks the
// driver once and reports the unplug; the second fails from what the session remembers, so the
// poll count stays at 1 and no write is recorded.
TEST_F(UsbtmcTransportTest, UnplugDuringAWriteIsReportedByThatWrite) {
    for (const int error : {ESHUTDOWN, EPROTO, ENOENT}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string serial = "W" + std::to_string(error);
        FakeInstrument &in = plug("usbtmc" + std::to_string(error), "3-" + std::to_string(error), serial);
        auto session = open("usbtmc:" + serial);
        ASSERT_NE(session, nullptr);
        in.plugged = false;
        in.unplug_errno = error;
        in.unplug_noticed_late = true;
        EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_DISCONNECTED);
        EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_DISCONNECTED);
        EXPECT_EQ(in.polls, 1);
        EXPECT_EQ(in.write_eom.size(), 0u);
    }
}

// EPROTO can mean an unplug, so the session asks the driver, finds the device present and reports
// a plain I/O error. Unlike an unplug this is not final: the next exchange clears the instrument
// and works.
TEST_F(UsbtmcTransportTest, TransferErrorOfAPresentDeviceIsAnIoErrorAndTheExchangeIsCleared) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    const int at_open = in.clears;
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    in.fail_next_read = EPROTO;
    std::string reply;
    EXPECT_EQ(receive(*session, reply), MIO_ERR_IO);
    EXPECT_EQ(in.polls, 1) << "the driver was given its chance to report an unplug";
    expect_identity(*session);
    EXPECT_EQ(in.clears, at_open + 1);
}

}  // namespace
}  // namespace meterio::test
