// The FunctionFS blobs a USBTMC gadget writes to ep0.
#include <gtest/gtest.h>

#include <linux/usb/functionfs.h>

#include <string>

#include "sim/ffs_descriptors.h"

namespace {

// Reads four bytes, lowest first: 18 00 00 00 in hex gives 24. The top byte is widened to unsigned
// before the shift, because as an int a value of 0x80 or more would run into the sign bit. The
// caller must make sure that at + 4 lies within the vector.
std::uint32_t le32(const std::vector<std::uint8_t> &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(FfsDescriptors, ThreeSpeedsOfOneUsb488Interface) {
    auto blob = sim::ffs::descriptors();
    // The header is six 32-bit words: magic, total length, flags and one descriptor count for each
    // speed. The assertion ends the test before le32 could read past a shorter blob.
    ASSERT_GE(blob.size(), 24u);
    EXPECT_EQ(le32(blob, 0), static_cast<std::uint32_t>(FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
    EXPECT_EQ(le32(blob, 4), blob.size());
    EXPECT_EQ(le32(blob, 8),
              static_cast<std::uint32_t>(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC));
    // Four descriptors are the interface and its three endpoints. SuperSpeed adds three
    // companions, which makes seven.
    EXPECT_EQ(le32(blob, 12), 4u);
    EXPECT_EQ(le32(blob, 16), 4u);
    EXPECT_EQ(le32(blob, 20), 7u);  // with an endpoint companion after each endpoint

    // Walk the descriptors: interface, bulk-out, bulk-in, interrupt-in, three
    // times; at SuperSpeed each endpoint followed by its companion.
    struct Seen {
        int interfaces = 0;
        std::vector<std::pair<std::uint8_t, std::uint16_t>> endpoints;  // address, packet size
        std::vector<std::uint16_t> companions;                          // wBytesPerInterval
        std::size_t count = 0;
    } seen;
    for (std::size_t at = 24; at < blob.size();) {
        std::uint8_t length = blob[at];
        // A zero length would leave the position where it is and the loop would never end, so this
        // has to be an assertion that leaves the test.
        ASSERT_GT(length, 0);
        ASSERT_LE(at + length, blob.size());
        ++seen.count;
        if (blob[at + 1] == 4) {
            ++seen.interfaces;
            EXPECT_EQ(blob[at + 4], 3);  // endpoints
            EXPECT_EQ(blob[at + 5], sim::ffs::kInterfaceClass);
            EXPECT_EQ(blob[at + 6], sim::ffs::kInterfaceSubclass);
            EXPECT_EQ(blob[at + 7], sim::ffs::kInterfaceProtocol);
        } else if (blob[at + 1] == 0x30) {
            ASSERT_EQ(length, 6);
            EXPECT_EQ(blob[at + 2], 0);  // no bursts
            seen.companions.push_back(static_cast<std::uint16_t>(blob[at + 4] | blob[at + 5] << 8));
        } else {
            ASSERT_EQ(blob[at + 1], 5);
            seen.endpoints.emplace_back(blob[at + 2], static_cast<std::uint16_t>(blob[at + 4] | blob[at + 5] << 8));
        }
        at += length;
    }
    // 4 + 4 + 7, matching the counts in the header.
    EXPECT_EQ(seen.count, 15u);
    EXPECT_EQ(seen.interfaces, 3);
    // The order matters as well as the values: full speed, high speed, then SuperSpeed. The bulk
    // packet size grows from 64 to 512 to 1024 while the interrupt endpoint stays at 8.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> expected{
        {0x01, 64}, {0x82, 64}, {0x83, 8}, {0x01, 512}, {0x82, 512}, {0x83, 8}, {0x01, 1024}, {0x82, 1024}, {0x83, 8}};
    EXPECT_EQ(seen.endpoints, expected);
    // Only the interrupt endpoint reserves bytes per interval, as many as its packet holds; the
    // two bulk companions carry 0.
    EXPECT_EQ(seen.companions, (std::vector<std::uint16_t>{0, 0, 8}));
}

TEST(FfsDescriptors, OneEnglishString) {
    // The text starts at byte 18, after four 32-bit words and the two-byte language code, and ends
    // with a NUL. These 12 characters therefore give a blob of 18 + 12 + 1 = 31 bytes.
    auto blob = sim::ffs::strings("USBTMC KX740");
    EXPECT_EQ(le32(blob, 0), static_cast<std::uint32_t>(FUNCTIONFS_STRINGS_MAGIC));
    EXPECT_EQ(le32(blob, 4), blob.size());
    EXPECT_EQ(le32(blob, 8), 1u);
    EXPECT_EQ(le32(blob, 12), 1u);
    EXPECT_EQ(blob[16] | blob[17] << 8, 0x0409);
    EXPECT_EQ(std::string(blob.begin() + 18, blob.end()), std::string("USBTMC KX740") + '\0');
}

}  // namespace
