// libmeterio.so against the simulated instrument over its socket.
#include "link/meterio.h"
#include "tests/support/link_calls.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::SimInstrument;

// The default address in open() is built from this serial number, but many tests also spell
// "SIM0001" out in addresses and expected replies, so a change here has to be made there too.
constexpr const char *kSerial = "SIM0001";

using namespace testsupport::link;

// A test calls start() and then open(). Its Connections are locals of the test body and so are
// destroyed before sim_, while the instrument is still there. A test that calls MioFinish itself
// sets the Connection's id to -1 afterwards, so that it no longer holds a finished id.
class LinkTest : public ::testing::Test {
protected:
    // Called by the tests rather than from SetUp(), because the options differ and two tests
    // (serial number coding, unknown id) need no instrument at all.
    void start(std::vector<std::string> options = {}) {
        sim_ = std::make_unique<SimInstrument>(std::move(options), kSerial);
    }

    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function:
    // the calling test carries on with whatever is in c.id.
    void open(Connection &c, const std::string &address = std::string("usb:") + kSerial) {
        ASSERT_EQ(MioInitialize(MIO_WIRE_USB, address.c_str(), &c.id), MIO_OK);
        ASSERT_GT(c.id, 0);
    }

    // Null until start() has run, so tests that use sim_->dir() or sim_->kill() must start the
    // instrument first.
    std::unique_ptr<SimInstrument> sim_;
};

// Follows one serial number all the way round: search gives the record "sim:SIM0001", decoding
// gives "SIM0001", encoding gives "usb:SIM0001", and that opens the same instrument. The address
// does not come back unchanged, because the record's transport prefix is replaced by "usb:".
TEST_F(LinkTest, SearchFindsInstrumentsAndSerialNumbersRoundTrip) {
    start();
    // Started after SIM0001 yet expected in table[0], which shows that the order comes from the
    // serial number and not from the start. As a local it is destroyed before sim_, whose folder
    // it shares.
    SimInstrument second({}, "SIM0000", sim_->dir());  // same folder, sorts first
    std::vector<MioDeviceRecord> table(127);
    // -1 is no possible count, so the check below also proves that the call wrote the value.
    std::int32_t count = -1;
    ASSERT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 127, &count, nullptr), MIO_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(table[0].address, "sim:SIM0000");
    EXPECT_STREQ(table[1].address, "sim:SIM0001");

    char serial[256];
    ASSERT_EQ(MioDecodeSerialNumber(serial, sizeof serial, &table[1]), MIO_OK);
    EXPECT_STREQ(serial, kSerial);
    char address[512];
    ASSERT_EQ(MioEncodeSerialNumber(address, sizeof address, serial), MIO_OK);
    EXPECT_STREQ(address, "usb:SIM0001");
    Connection c;
    open(c, address);
    // The commas on both sides make this match a whole field of the reply, not part of a longer
    // serial number.
    EXPECT_NE(query(c.id, "*IDN?").find(",SIM0001,"), std::string::npos);

    // A table too small keeps what fits and says so.
    count = -1;
    EXPECT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 1, &count, nullptr), MIO_ERR_BUFFER);
    // The count is the number of records stored, not the two instruments present, so a caller can
    // loop up to it even after MIO_ERR_BUFFER.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(MioSearchDevices(3, table.data(), 127, &count, nullptr), MIO_ERR_WIRE_KIND);
    // The count was 1 from the call before, so 0 shows that a refused wire kind resets it as well.
    EXPECT_EQ(count, 0);
}

TEST_F(LinkTest, SerialNumberCodingRefusesWhatItCannotCarry) {
    char out[512];
    // The sizes sit on the boundary: "usb:SN1" is 7 characters plus the terminator, so 8 bytes are
    // enough and 7 are not. A serial number that already has a prefix ("sim:SN1") is refused, not
    // prefixed twice.
    const struct {
        const char *serial;
        int size;
        MioError result;
        const char *text;
    } encode_cases[] = {
        {"SN1", 512, MIO_OK, "usb:SN1"},         {"SN1", 8, MIO_OK, "usb:SN1"},
        {"SN1", 7, MIO_ERR_BUFFER, ""},          {"", 512, MIO_ERR_ADDRESS, ""},
        {"two words", 512, MIO_ERR_ADDRESS, ""}, {"../etc", 512, MIO_ERR_ADDRESS, ""},
        {"sim:SN1", 512, MIO_ERR_ADDRESS, ""},
    };
    for (const auto &c : encode_cases) {
        // Old content in the buffer shows that a failed call leaves an empty string there instead
        // of what was in it before.
        std::strcpy(out, "junk");
        EXPECT_EQ(MioEncodeSerialNumber(out, c.size, c.serial), c.result) << c.serial;
        EXPECT_STREQ(out, c.text) << c.serial;
    }
    EXPECT_EQ(MioEncodeSerialNumber(out, 512, nullptr), MIO_ERR_ARGUMENT);

    // Only the serial number has to fit, not the prefix: "SN1" and its terminator need 4 bytes
    // although the record "usbtmc:SN1" is longer. A record without a prefix is refused.
    const struct {
        const char *record;
        int size;
        MioError result;
        const char *text;
    } decode_cases[] = {
        {"sim:SN1", 256, MIO_OK, "SN1"},   {"usbtmc:SN1", 4, MIO_OK, "SN1"}, {"usbtmc:SN1", 3, MIO_ERR_BUFFER, ""},
        {"SN1", 256, MIO_ERR_ADDRESS, ""}, {"", 256, MIO_ERR_ADDRESS, ""},
    };
    for (const auto &c : decode_cases) {
        MioDeviceRecord record{};
        std::strcpy(record.address, c.record);
        std::strcpy(out, "junk");
        EXPECT_EQ(MioDecodeSerialNumber(out, c.size, &record), c.result) << c.record;
        EXPECT_STREQ(out, c.text) << c.record;
    }
    // No byte of this address is zero, so the decoder has to stop at the end of the array by
    // itself. Searching for a terminator would run past the record.
    MioDeviceRecord unterminated;
    std::memset(unterminated.address, 'A', sizeof unterminated.address);
    EXPECT_EQ(MioDecodeSerialNumber(out, 256, &unterminated), MIO_ERR_ADDRESS);
}

TEST_F(LinkTest, OpenAndClose) {
    start();
    SimInstrument other({}, "SIM0002", sim_->dir());
    Connection a;
    Connection b;
    open(a);
    open(b, "sim:SIM0002");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(MioFinish(a.id), MIO_OK);
    // Kept so that the finished id can still be tried below, once the Connection has given it up.
    const auto closed = a.id;
    a.id = -1;
    EXPECT_EQ(MioFinish(closed), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioSend(closed, "*IDN?"), MIO_ERR_UNKNOWN_ID);
    // The other connection is untouched, and a new one gets a fresh id.
    EXPECT_NE(query(b.id, "*IDN?").find("SIM0002"), std::string::npos);
    Connection c;
    open(c);
    // An id is not handed out again straight after its connection is finished, so a caller that
    // still holds the old one gets MIO_ERR_UNKNOWN_ID and does not reach the new connection.
    EXPECT_NE(c.id, closed);

    // A well-formed address that matches nothing is MIO_ERR_NOT_FOUND; one without a prefix,
    // without any text or with a slash is MIO_ERR_ADDRESS. The last case names an instrument that
    // c holds at this moment, so its result also shows that the wire kind is judged before the
    // instrument's state.
    const struct {
        int kind;
        const char *address;
        MioError result;
    } failures[] = {
        {MIO_WIRE_USB, "usb:NOSUCH", MIO_ERR_NOT_FOUND}, {MIO_WIRE_USB, "sim:NOSUCH", MIO_ERR_NOT_FOUND},
        {MIO_WIRE_USB, "SIM0001", MIO_ERR_ADDRESS},      {MIO_WIRE_USB, "", MIO_ERR_ADDRESS},
        {MIO_WIRE_USB, "usb:a/b", MIO_ERR_ADDRESS},      {1, "usb:SIM0001", MIO_ERR_WIRE_KIND},
    };
    for (const auto &f : failures) {
        // A failed open must overwrite the id with -1; 42 would show through if it were left
        // alone.
        std::int32_t id = 42;
        EXPECT_EQ(MioInitialize(f.kind, f.address, &id), f.result) << f.address;
        EXPECT_EQ(id, -1) << f.address;
    }
}

// One connection per instrument: a second one (here of the same program) is
// refused before it reaches the instrument, says who holds it, and the
// first one's block goes on untouched.
TEST_F(LinkTest, SecondConnectionToAnInstrumentIsRefusedAndNamesTheHolder) {
    start();
    Connection first;
    open(first);
    // The header is read now and the data only after the refused attempts, so the block is in
    // transit while they happen. Nothing was written to the instrument first, which is why only
    // the length is checked later, not the bytes.
    request_dump(first.id, 200000);
    std::int32_t announced = 0;
    ASSERT_EQ(MioReceiveBlockHeader(first.id, &announced), MIO_OK);

    // Both spellings lead to the same instrument, so the hold must apply whichever one the first
    // connection was opened with.
    for (const std::string &address : {std::string("usb:") + kSerial, std::string("sim:") + kSerial}) {
        std::int32_t id = 42;
        EXPECT_EQ(MioInitialize(MIO_WIRE_USB, address.c_str(), &id), MIO_ERR_IN_USE) << address;
        EXPECT_EQ(id, -1);
        char holder[128];
        ASSERT_EQ(MioDescribeHolder(MIO_WIRE_USB, address.c_str(), holder, sizeof holder), MIO_OK);
        // rfind with position 0 matches only at the start of the text. The " (" after the process
        // number matters: without it, process 123 would also match a text that names 1234.
        EXPECT_EQ(std::string(holder).rfind("in use by process " + std::to_string(::getpid()) + " (", 0), 0u) << holder;
        EXPECT_EQ(MioDescribeHolder(MIO_WIRE_USB, address.c_str(), holder, 10), MIO_ERR_BUFFER);
    }
    std::vector<char> block(static_cast<std::size_t>(announced));
    std::int32_t received = 0;
    std::int32_t end = 0;
    // Asks for exactly the announced length, and the end must be reported by this same call,
    // without a further one that returns no bytes.
    ASSERT_EQ(MioReceiveBlockData(first.id, block.data(), announced, &received, &end), MIO_OK);
    EXPECT_EQ(received, announced);
    EXPECT_NE(end, 0);

    ASSERT_EQ(MioFinish(first.id), MIO_OK);
    first.id = -1;
    char holder[128];
    // The instrument is still running; MIO_ERR_NOT_FOUND here means that nobody holds it any more.
    EXPECT_EQ(MioDescribeHolder(MIO_WIRE_USB, (std::string("usb:") + kSerial).c_str(), holder, sizeof holder),
              MIO_ERR_NOT_FOUND);
    Connection again;
    open(again);
    EXPECT_NE(query(again.id, "*IDN?").find(kSerial), std::string::npos);
}

TEST_F(LinkTest, TransportsListLimitsSearchAndAddresses) {
    start();
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The test
    // for null is needed since a std::string cannot be made from a null pointer.
    const std::string saved = std::getenv("METERIO_TRANSPORTS") ? std::getenv("METERIO_TRANSPORTS") : "";
    ::setenv("METERIO_TRANSPORTS", "none", 1);
    std::vector<MioDeviceRecord> table(8);
    std::int32_t count = -1;
    // Having no transport to search is not an error: the result is MIO_OK with an empty list.
    EXPECT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 8, &count, nullptr), MIO_OK);
    EXPECT_EQ(count, 0);
    std::int32_t id = 0;
    // The address is well formed, so a transport that is not listed reads as an absent instrument,
    // not as MIO_ERR_ADDRESS.
    EXPECT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(MioInitialize(MIO_WIRE_USB, "usb:SIM0001", &id), MIO_ERR_NOT_FOUND);
    ::setenv("METERIO_TRANSPORTS", saved.c_str(), 1);
}

// Only a private folder is searched and opened: anyone who may write into
// the folder could plant a socket that answers as an instrument.
TEST_F(LinkTest, SimulatorFolderThatIsNotPrivateIsRefused) {
    start();
    namespace fs = std::filesystem;
    // The variable must be set by now, because a std::string cannot be made from a null pointer.
    // The copy is what each round of the loop puts back.
    const std::string saved = std::getenv("METERIO_SIM_DIR");
    // The link lies beside the instrument's folder, not inside it, so the folder's own content
    // stays as it was.
    const auto link = sim_->dir().string() + "-link";
    fs::create_directory_symlink(sim_->dir(), link);
    // The first two cases loosen the real folder. The third changes no permission and only goes
    // through the link, so the link alone must cause the refusal. Write permission on a directory
    // has effect only together with search permission, hence others_exec beside others_write.
    const struct {
        const char *what;
        fs::perms add;
        std::string folder;
    } cases[] = {
        {"group may write", fs::perms::group_write, saved},
        {"others may write", fs::perms::others_write | fs::perms::others_exec, saved},
        {"symbolic link to a private folder", fs::perms::none, link},
    };
    std::vector<MioDeviceRecord> table(8);
    for (const auto &c : cases) {
        fs::permissions(sim_->dir(), c.add, fs::perm_options::add);
        ::setenv("METERIO_SIM_DIR", c.folder.c_str(), 1);
        std::int32_t count = -1;
        // The refusal is reported as an error and not as an empty list, so a caller can tell a
        // rejected folder from one without instruments.
        EXPECT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 8, &count, nullptr), MIO_ERR_ACCESS) << c.what;
        EXPECT_EQ(count, 0) << c.what;
        std::int32_t id = 0;
        EXPECT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &id), MIO_ERR_ACCESS) << c.what;
        EXPECT_EQ(id, -1) << c.what;
        EXPECT_EQ(MioInitialize(MIO_WIRE_USB, "usb:SIM0001", &id), MIO_ERR_ACCESS) << c.what;
        // Takes back just the bits this case added. If they stayed, the next case would be refused
        // for this case's reason and prove nothing of its own.
        fs::permissions(sim_->dir(), c.add, fs::perm_options::remove);
        ::setenv("METERIO_SIM_DIR", saved.c_str(), 1);
    }
    // Removes the link itself; the folder it points to stays.
    fs::remove(link);
    std::int32_t count = -1;
    // The counter-check: with the folder private again the same calls succeed, so the refusals
    // above came from the changed folder and not from a missing instrument.
    EXPECT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 8, &count, nullptr), MIO_OK);
    EXPECT_EQ(count, 1);
    Connection c;
    open(c, "sim:SIM0001");
}

TEST_F(LinkTest, SendAndReceive) {
    start();
    Connection c;
    open(c);
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,SIM0001,1.04\n");
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    // A command without reply, then its status.
    ASSERT_EQ(MioSend(c.id, "*CLS;:COMMunicate:HEADer 0"), MIO_OK);
    // This asks the instrument for its own error, while MioGetLastError below reports how the
    // link's last call on this id went. Both have to be clean.
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    EXPECT_EQ(MioGetLastError(c.id), MIO_OK);
}

TEST_F(LinkTest, ReplyLongerThanTheBufferComesInSeveralReceives) {
    start();
    Connection c;
    open(c);
    ASSERT_EQ(MioSend(c.id, "*IDN?"), MIO_OK);
    // The reply is 28 bytes with its line feed, so with a buffer of 5 it arrives as five full
    // pieces and one of 3.
    EXPECT_EQ(receive_all(c.id, 5), "KESTRALE,KX740,SIM0001,1.04\n");

    // The unread rest of a reply is dropped by the next command, which then
    // gets its own reply (and the instrument sees no interrupted query).
    ASSERT_EQ(MioSend(c.id, "*IDN?"), MIO_OK);
    char buffer[8];
    std::int32_t length = 0;
    ASSERT_EQ(MioReceive(c.id, buffer, sizeof buffer, &length), MIO_OK);
    // The reply fills all 8 bytes and leaves no room for a terminator, so the string is built from
    // an explicit length. The other 20 bytes stay unread for the next step.
    EXPECT_EQ(std::string(buffer, 8), "KESTRALE");
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
}

TEST_F(LinkTest, PiecesFormOneMessage) {
    start();
    Connection c;
    open(c);
    // The last argument marks the final piece of a message; with 0 the message stays open for
    // more.
    ASSERT_EQ(MioSendOnly(c.id, "*ID", 3, 0), MIO_OK);
    ASSERT_EQ(MioSendOnly(c.id, "", 0, 0), MIO_OK);  // nothing
    ASSERT_EQ(MioSendOnly(c.id, "N?", 2, 1), MIO_OK);
    EXPECT_EQ(receive_all(c.id), "KESTRALE,KX740,SIM0001,1.04\n");

    // While a message is half sent, a receive or a whole command is out of order.
    ASSERT_EQ(MioSendOnly(c.id, "*ID", 3, 0), MIO_OK);
    char buffer[64];
    std::int32_t length = 0;
    EXPECT_EQ(MioReceive(c.id, buffer, sizeof buffer, &length), MIO_ERR_STATE);
    EXPECT_EQ(MioSend(c.id, "*IDN?"), MIO_ERR_STATE);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_STATE);
    // The refused calls left the open message alone: "*ID" from before and "N?" now still form one
    // valid query.
    ASSERT_EQ(MioSendOnly(c.id, "N?", 2, 1), MIO_OK);
    EXPECT_EQ(receive_all(c.id), "KESTRALE,KX740,SIM0001,1.04\n");
    EXPECT_EQ(MioSendOnly(c.id, nullptr, 1, 1), MIO_ERR_ARGUMENT);
    EXPECT_EQ(MioSendOnly(c.id, "x", -1, 1), MIO_ERR_ARGUMENT);
    // An empty piece is accepted above when more is to follow, but it is refused as the final
    // piece of a message that was never begun.
    EXPECT_EQ(MioSendOnly(c.id, "x", 0, 1), MIO_ERR_ARGUMENT);
}

// What the download library does: a direct-write block in 128 KiB pieces,
// then the dump read back as one block in chunks of 1 MiB with one byte more
// asked for than announced.
TEST_F(LinkTest, BlockWrittenInPiecesReadsBackInChunksWithEnd) {
    start();
    Connection c;
    open(c);
    ASSERT_EQ(MioSetTimeout(c.id, 600), MIO_OK);
    // 3 MiB and 17 bytes is a multiple of neither piece size, so the last piece is a short one
    // both ways: 24 full pieces and 17 bytes going out, three full chunks and 17 bytes coming
    // back.
    const auto data = testsupport::SampleBytes(3u * 1024u * 1024u + 17u, 7);
    direct_write(c.id, data, 131072);
    request_dump(c.id, data.size());

    std::int32_t announced = 0;
    ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
    ASSERT_EQ(announced, static_cast<std::int32_t>(data.size()));
    std::vector<std::uint8_t> readback(data.size() + 1);
    std::size_t received = 0;
    std::size_t still = readback.size();
    int calls = 0;
    for (;;) {
        std::int32_t got = -1;
        std::int32_t end = -1;
        // After three full chunks 18 bytes of the buffer are left, so the last call asks for 18
        // and gets the final 17 together with the end.
        const auto want = static_cast<std::int32_t>(std::min<std::size_t>(still, 1048576));
        ASSERT_EQ(MioReceiveBlockData(c.id, readback.data() + received, want, &got, &end), MIO_OK);
        ASSERT_LE(got, want);
        received += static_cast<std::size_t>(got);
        still -= static_cast<std::size_t>(got);
        ++calls;
        // The end flag stops the loop, not the byte count, since the flag is what is being tested.
        if (end != 0) {
            break;
        }
        // Makes a link that never reports the end fail here instead of looping for ever.
        ASSERT_LT(calls, 10);
    }
    // Four calls are possible only if each of the first three filled its whole chunk and the end
    // came with the last bytes.
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(received, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), readback.begin()));
    // The block's line feed is gone: the next exchange starts clean.
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");

    std::int32_t got = 0;
    std::int32_t end = 0;
    // With the end reported no block is open any more, so the call is refused at once as out of
    // order and does not wait for data.
    EXPECT_EQ(MioReceiveBlockData(c.id, readback.data(), 16, &got, &end), MIO_ERR_STATE);
}

TEST_F(LinkTest, BlockLeftHalfReadIsDroppedByTheNextCommand) {
    start();
    Connection c;
    open(c);
    const auto data = testsupport::SampleBytes(3000000, 9);
    direct_write(c.id, data, 131072);
    request_dump(c.id, data.size());
    std::int32_t announced = 0;
    ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
    std::vector<std::uint8_t> part(1000);
    std::int32_t got = 0;
    std::int32_t end = 0;
    ASSERT_EQ(MioReceiveBlockData(c.id, part.data(), 1000, &got, &end), MIO_OK);
    ASSERT_EQ(got, 1000);
    // The end must not be reported yet: 2999000 bytes are still to come, and the next command has
    // to discard them.
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    // A second query catches replies that are one exchange late, which a single query might not
    // show.
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,SIM0001,1.04\n");
}

TEST_F(LinkTest, SmallBlockAndEmptyBlock) {
    start();
    Connection c;
    open(c);
    direct_write(c.id, {'a', 'b', 'c'}, 131072);
    // The three bytes stay in the instrument, so the second round dumps nothing from the same
    // content. An empty block still takes a data call: it returns 0 bytes and the end flag.
    for (const std::size_t length : {std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(length);
        request_dump(c.id, length);
        std::int32_t announced = -1;
        ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
        EXPECT_EQ(announced, static_cast<std::int32_t>(length));
        char buffer[16] = {};
        std::int32_t got = -1;
        std::int32_t end = 0;
        ASSERT_EQ(MioReceiveBlockData(c.id, buffer, sizeof buffer, &got, &end), MIO_OK);
        EXPECT_EQ(got, static_cast<std::int32_t>(length));
        // std::string("abc", length) takes the first length characters: "abc" in the first round
        // and an empty string in the second.
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), std::string("abc", length));
        EXPECT_NE(end, 0);
        EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    }
}

TEST_F(LinkTest, ReplyThatIsNoBlockFailsTheHeaderAndStaysReadable) {
    start();
    Connection c;
    open(c);
    ASSERT_EQ(MioSend(c.id, "*IDN?"), MIO_OK);
    std::int32_t announced = -1;
    EXPECT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_ERR_PROTOCOL);
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_PROTOCOL);
    // The failed header call used up nothing, so the whole reply can still be read from its first
    // character. That successful read also resets the last error.
    EXPECT_EQ(receive_all(c.id), "KESTRALE,KX740,SIM0001,1.04\n");
    EXPECT_EQ(MioGetLastError(c.id), MIO_OK);
}

TEST_F(LinkTest, BlockShorterThanAnnouncedIsAProtocolError) {
    // The option makes the header announce 5 bytes more than are sent: 1005 for a dump of 1000.
    start({"--readback-announce", "5"});
    Connection c;
    open(c);
    direct_write(c.id, testsupport::SampleBytes(1000, 3), 131072);
    request_dump(c.id, 1000);
    std::int32_t announced = 0;
    ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
    ASSERT_EQ(announced, 1005);
    // Larger than both the real and the announced length, so the error can only come from the
    // reply ending early, not from a full buffer.
    std::vector<char> buffer(2000);
    std::int32_t got = -1;
    std::int32_t end = -1;
    EXPECT_EQ(MioReceiveBlockData(c.id, buffer.data(), 2000, &got, &end), MIO_ERR_PROTOCOL);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_PROTOCOL);
    // Unlike a disconnection this error is not final: the next exchange on the same id works.
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
}

TEST_F(LinkTest, TimeoutIsAnErrorAndTheLateReplyDoesNotLeakIntoTheNextExchange) {
    start({"--reply-delay", "400"});
    Connection c;
    open(c);
    // Set after the open, so that only the exchange below has a time-out shorter than the
    // instrument's delay. The value 50 further down is long enough for the delayed replies.
    ASSERT_EQ(MioSetTimeout(c.id, 1), MIO_OK);
    ASSERT_EQ(MioSend(c.id, "*IDN?"), MIO_OK);
    char buffer[256];
    std::int32_t length = -1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(MioReceive(c.id, buffer, sizeof buffer, &length), MIO_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_TIMEOUT);

    ASSERT_EQ(MioSetTimeout(c.id, 50), MIO_OK);
    // A leaked *IDN? reply would turn up here as the answer to the wrong question.
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,SIM0001,1.04\n");
    EXPECT_EQ(MioSetTimeout(c.id, 0), MIO_ERR_ARGUMENT);
}

TEST_F(LinkTest, InstrumentVanishingInTheMiddleOfABlockIsAClearError) {
    start({"--break-readback-after", "1500000"});
    Connection c;
    open(c);
    ASSERT_EQ(MioSetTimeout(c.id, 50), MIO_OK);
    direct_write(c.id, testsupport::SampleBytes(3000000, 11), 131072);
    request_dump(c.id, 3000000);
    std::int32_t announced = 0;
    ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
    // With chunks of 1 MiB the first ends before the break at 1500000 bytes and the second would
    // run past it to 2097152. The whole block would take three calls, so the limit of four in the
    // loop is enough to meet the error.
    std::vector<char> buffer(1048576);
    MioError last = MIO_OK;
    for (int i = 0; i < 4 && last == MIO_OK; ++i) {
        std::int32_t got = 0;
        std::int32_t end = 0;
        last = static_cast<MioError>(MioReceiveBlockData(c.id, buffer.data(), 1048576, &got, &end));
        // A block that was cut off must not be reported as complete, not even by the call that
        // fails.
        ASSERT_EQ(end, 0);
    }
    EXPECT_EQ(last, MIO_ERR_DISCONNECTED);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(MioSend(c.id, "*IDN?"), MIO_ERR_DISCONNECTED);
    const auto id = c.id;
    c.id = -1;
    // The id outlives the lost connection: calls on it keep failing with MIO_ERR_DISCONNECTED
    // until it is finished, and finishing it still succeeds.
    EXPECT_EQ(MioFinish(id), MIO_OK);
}

TEST_F(LinkTest, InstrumentKilledBetweenExchanges) {
    start();
    Connection c;
    open(c);
    // Proves that the connection worked, so the error after the kill comes from the kill.
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    sim_->kill();
    // The send itself must notice the loss, without a receive having to run into its time-out
    // first.
    EXPECT_EQ(MioSend(c.id, "*IDN?"), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_DISCONNECTED);
}

TEST_F(LinkTest, UnknownIdFailsEveryCall) {
    // No connection is opened in this test, so the number belongs to none. All other arguments are
    // valid, which leaves the id as the only reason to refuse.
    constexpr std::int32_t id = 987654;
    char buffer[16];
    std::int32_t n = 0;
    std::int32_t end = 0;
    EXPECT_EQ(MioFinish(id), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioSetTimeout(id, 100), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioSend(id, "*IDN?"), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioReceive(id, buffer, sizeof buffer, &n), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioSendOnly(id, "x", 1, 1), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioReceiveBlockHeader(id, &n), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioReceiveBlockData(id, buffer, sizeof buffer, &n, &end), MIO_ERR_UNKNOWN_ID);
    EXPECT_EQ(MioGetLastError(id), MIO_ERR_UNKNOWN_ID);
    // -1 is what a failed MioInitialize stores, so using the id without checking the result ends
    // in this error.
    EXPECT_EQ(MioGetLastError(-1), MIO_ERR_UNKNOWN_ID);
}

}  // namespace
