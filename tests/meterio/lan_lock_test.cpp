/*
 * Exercises the lock that gives one holder at a time the use of a LAN host, with real files in a
 * temporary folder. A holder takes the lock, then records the serial number it found; a later take
 * that is refused reads that record and offers it through held_serial. The tests also cover what
 * may not be believed or used: malformed records, overlong file names and a folder others can
 * write to.
 */
#include "meterio/lan_lock.h"

#include "scoped_environment.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace meterio {
namespace {

// Builds a raw socket resource on port 5025, so tests that vary the host keep everything else
// equal. A failed parse is reported but does not stop the calling test.
LanResource host(const std::string &name) {
    LanResource resource;
    EXPECT_EQ(parse_lan_resource("TCPIP::" + name + "::5025::SOCKET", resource), MIO_OK) << name;
    return resource;
}

class LanLockTest : public ::testing::Test {
protected:
    // The folder is named but not created, which leaves its creation to the first take.
    void SetUp() override { env_.Set("METERIO_LAN_LOCK_DIR", folder_ / "locks"); }

    // Members are destroyed in reverse order, so env_ goes before the folder its variable points
    // into.
    testsupport::TempFolder folder_;
    testsupport::ScopedEnvironment env_;
};

TEST_F(LanLockTest, HolderRecordsTheSerialNumberOthersSee) {
    LanLock first;
    ASSERT_EQ(first.take(host("127.0.0.2")), MIO_OK);
    // Made private when missing.
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    LanLock second;
    EXPECT_EQ(second.take(host("127.0.0.2")), MIO_ERR_IN_USE);
    EXPECT_EQ(second.held_serial(), "");  // nothing verified yet
    ASSERT_EQ(first.record_serial("LAN0002"), MIO_OK);
    // The record is read during a refused take, so second has to try again before it can see
    // LAN0002.
    EXPECT_EQ(second.take(host("127.0.0.2")), MIO_ERR_IN_USE);
    EXPECT_EQ(second.held_serial(), "LAN0002");
    EXPECT_EQ(second.take(host("127.0.0.3")), MIO_OK);  // another host

    // One lock per host, whatever the protocol; names in any case.
    LanResource vxi11;
    ASSERT_EQ(parse_lan_resource("TCPIP::127.0.0.2::INSTR", vxi11), MIO_OK);
    LanLock third;
    EXPECT_EQ(third.take(vxi11), MIO_ERR_IN_USE);
    LanLock named, upper;
    ASSERT_EQ(named.take(host("meter.lab")), MIO_OK);
    EXPECT_EQ(upper.take(host("METER.Lab")), MIO_ERR_IN_USE);

    // A new holder starts without the old one's serial number.
    first = LanLock();
    // LAN0002 was recorded for this host earlier, so the empty serial seen by fifth shows that
    // taking the lock clears the record.
    LanLock fourth;
    ASSERT_EQ(fourth.take(host("127.0.0.2")), MIO_OK);
    LanLock fifth;
    EXPECT_EQ(fifth.take(host("127.0.0.2")), MIO_ERR_IN_USE);
    EXPECT_EQ(fifth.held_serial(), "");
}

TEST_F(LanLockTest, PlantedSerialNumbersAreNotBelieved) {
    LanLock holder;
    ASSERT_EQ(holder.take(host("127.0.0.2")), MIO_OK);
    EXPECT_EQ(holder.record_serial("bad serial"), MIO_ERR_ARGUMENT);
    const auto path = lan_lock_path(folder_ / "locks", host("127.0.0.2"));
    for (const std::string &planted : {std::string("a/b"), std::string(MIO_SERIAL_MAX + 1, 'A'), std::string("\n")}) {
        // Truncating changes the file in place, so the holder keeps its lock and the next take
        // still reaches the planted text.
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        testsupport::WriteFile(path, planted);
        LanLock other;
        EXPECT_EQ(other.take(host("127.0.0.2")), MIO_ERR_IN_USE);
        EXPECT_EQ(other.held_serial(), "") << planted;
    }
}

TEST_F(LanLockTest, LongHostNamesGetShortFileNames) {
    // The labels and dots add up to 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, which leaves
    // almost no room for a suffix in a 255-byte file name.
    const std::string long_name =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    const auto path = lan_lock_path(folder_ / "locks", host(long_name));
    EXPECT_LT(std::filesystem::path(path).filename().string().size(), 255u);
    LanLock lock, again;
    ASSERT_EQ(lock.take(host(long_name)), MIO_OK);
    // The shortened name must come out the same for the same host, or two holders could get in.
    EXPECT_EQ(again.take(host(long_name)), MIO_ERR_IN_USE);
}

TEST_F(LanLockTest, FolderOpenToOthersIsRefused) {
    // The folder must exist beforehand, since a missing one would be created private and the take
    // would succeed.
    std::filesystem::create_directory(folder_ / "locks");
    std::filesystem::permissions(folder_ / "locks", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    LanLock lock;
    EXPECT_EQ(lock.take(host("127.0.0.2")), MIO_ERR_ACCESS);
}

}  // namespace
}  // namespace meterio
