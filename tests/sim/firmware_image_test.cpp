// The version the instrument reports after a reboot: taken from a firmware
// image (a real tar archive) only when all of it arrived since the last start.
#include <gtest/gtest.h>

#include <functional>

#include "instrument_fixture.h"
#include "sim/firmware_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace {

using simtest::Bench;
using simtest::small_config;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Has to equal the flash_write_offset that small_config sets, since write adds it to each position
// in the image.
constexpr std::size_t kImageAt = 0x100;  // small_config's flash write offset
constexpr std::size_t kBlockSize = 1024;

// Builds a definite-length block: '#', the number of length digits, the length, then the data.
// "hello" becomes #15hello, and 1024 bytes start with #41024.
std::string block(std::string_view data) {
    return "#" + std::to_string(std::to_string(data.size()).size()) + std::to_string(data.size()) + std::string(data);
}

// A package as GNU tar makes it; version empty: no "Version.txt".
std::string package(const TempFolder &folder, const std::string &version) {
    // Repeated calls share the folder and overwrite pkg.tar, so the archive is returned as a
    // string that later calls cannot change.
    WriteFile(folder / "pkg/ModelInfo.txt", "KX740\n");
    WriteFile(folder / "pkg/firmware.bin", std::string(3000, 'F'));
    std::vector<std::string> command = {"tar", "--format=gnu", "-cf",           folder / "pkg.tar",
                                        "-C",  folder / "pkg", "ModelInfo.txt", "firmware.bin"};
    // A Version.txt from an earlier call may still lie in the folder. Leaving its name off the
    // command line is what keeps it out of the archive.
    if (!version.empty()) {
        WriteFile(folder / "pkg/Version.txt", version);
        command.push_back("Version.txt");
    }
    EXPECT_EQ(RunProgram(command), 0);
    return ReadFile(folder / "pkg.tar");
}

// Writes bytes [from, to) of the image as the download does: an offset, then
// blocks that follow on.
void write(Bench &bench, const std::string &image, std::size_t from, std::size_t to) {
    // The offset is sent once; each EXECUTE then continues where the one before it ended. The last
    // block may be shorter: 2500 bytes go out as 1024, 1024 and 452.
    bench.run(":FLASHROM:DIRECTWRITE:OFFSET " + std::to_string(kImageAt + from));
    for (std::size_t at = from; at < to; at += kBlockSize) {
        bench.run(":FLASHROM:DIRECTWRITE:EXECUTE " + block(image.substr(at, std::min(kBlockSize, to - at))));
    }
}

// Returns what follows the last comma, line feed included, hence the "\n" in the expected
// versions. Had "2.10,beta" been accepted, this would return "beta\n".
std::string version_after_reboot(Bench &bench) {
    bench.instrument.reboot();
    std::string idn = bench.run("*IDN?");
    return idn.substr(idn.rfind(',') + 1);
}

TEST(FirmwareVersion, TakenOnlyFromAnImageWrittenWholeSinceTheLastStart) {
    TempFolder folder;
    const std::string image = package(folder, "2.10\n");
    const std::string unversioned = package(folder, "");
    const std::string with_comma = package(folder, "2.10,beta\n");
    // Run directly on the archive to learn where it really ends, which the cut-off case below
    // needs; the size of the file would include tar's padding.
    const auto found = sim::image_version({reinterpret_cast<const std::uint8_t *>(image.data()), image.size()}, 0);
    ASSERT_TRUE(found);
    ASSERT_LT(found->end, image.size());  // tar pads its output beyond the closing blocks
    const std::size_t archive_end = found->end;
    struct Case {
        const char *name;
        std::function<void(Bench &)> write;
        const char *version;
    } cases[] = {
        {"whole image", [&](Bench &b) { write(b, image, 0, image.size()); }, "2.10\n"},
        {"cut off in its closing blocks", [&](Bench &b) { write(b, image, 0, archive_end - 512); }, "1.04\n"},
        {"whole, then begun again and cut off",
         [&](Bench &b) {
             // The second write puts the same bytes back, so the flash still holds a perfect
             // image. The old version must stay because the newest download stopped after one
             // block, which the flash contents alone cannot show.
             write(b, image, 0, image.size());
             write(b, image, 0, kBlockSize);
         },
         "1.04\n"},
        {"tail alone, the start left as it was", [&](Bench &b) { write(b, image, kBlockSize, image.size()); },
         "1.04\n"},
        {"no Version.txt", [&](Bench &b) { write(b, unversioned, 0, unversioned.size()); }, "1.04\n"},
        {"version with a comma", [&](Bench &b) { write(b, with_comma, 0, with_comma.size()); }, "1.04\n"},
        {"damaged header",
         [&](Bench &b) {
             // Flipping this bit turns the first letter of "ModelInfo.txt" from M into m. The name
             // is still plausible, but the header no longer matches its checksum.
             std::string damaged = image;
             damaged[0] ^= 0x20;
             write(b, damaged, 0, damaged.size());
         },
         "1.04\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new instrument for each case, so no written range or version carries over. GNU tar
        // pads to 10240 bytes by default, more than small_config's usual 4096 bytes of flash.
        Bench bench(small_config(64 * 1024));
        c.write(bench);
        EXPECT_EQ(version_after_reboot(bench), c.version);
    }
}

TEST(FirmwareVersion, StaysAcrossRebootsWithoutWritingAndAfterACutOffWrite) {
    TempFolder folder;
    const std::string image = package(folder, "2.10\n");
    Bench bench(small_config(64 * 1024));
    write(bench, image, 0, image.size());
    EXPECT_EQ(version_after_reboot(bench), "2.10\n");
    // The flash still holds the image, but nothing new arrived.
    EXPECT_EQ(version_after_reboot(bench), "2.10\n");
    const std::string next = package(folder, "3.00\n");
    // This overwrites the beginning of the 2.10 image, so the version expected next cannot be read
    // from the flash again; it has to be kept from the earlier reboot.
    write(bench, next, 0, next.size() / 2);
    EXPECT_EQ(version_after_reboot(bench), "2.10\n");
}

TEST(FirmwareVersion, RebootSerialReplacesTheSerialNumber) {
    // The configured serial number holds until the first reboot. The version stays at 1.04 because
    // no image was written.
    auto config = small_config();
    config.reboot_serial = "OTHER1";
    Bench bench(config);
    EXPECT_EQ(bench.run("*IDN?"), "KESTRALE,KX740,KX7400112,1.04\n");
    bench.instrument.reboot();
    EXPECT_EQ(bench.run("*IDN?"), "KESTRALE,KX740,OTHER1,1.04\n");
}

TEST(WrittenRanges, MergesTouchingAndOverlappingRanges) {
    // Two separate ranges leave a gap from 20 to 30, and filling it must join all three into one.
    // The range from 5 to 12 then overlaps the front, and the last two checks reach one byte too
    // far at either end.
    sim::WrittenRanges ranges;
    ranges.add(10, 20);
    ranges.add(30, 40);
    EXPECT_FALSE(ranges.covers(10, 40));
    ranges.add(20, 30);
    EXPECT_TRUE(ranges.covers(10, 40));
    ranges.add(5, 12);
    EXPECT_TRUE(ranges.covers(5, 40));
    EXPECT_FALSE(ranges.covers(4, 40));
    EXPECT_FALSE(ranges.covers(5, 41));
}

}  // namespace
