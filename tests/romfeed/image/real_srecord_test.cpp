// Images of a real compiled program: srec_cat's S-records (16-, 24- and 32-bit
// addresses, with count and start-address records) must load to exactly the
// binary that srec_cat itself makes of them; objcopy's S-records carry no
// count record and are refused. The fixtures are made at build time (see
// CMakeLists.txt) in IMAGE_FIXTURE_DIR.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "romfeed/image/ms_loader.h"
#include "tests/romfeed/image/record_builder.h"

namespace romfeed::image::test {
namespace {

const std::filesystem::path kFixtures = IMAGE_FIXTURE_DIR;

struct Variant {
    const char *name;
    std::uint32_t lowestAtLeast;
};

void PrintTo(const Variant &v, std::ostream *os)
{
    *os << v.name;
}

class SrecCatImage : public ::testing::TestWithParam<Variant> {};

TEST_P(SrecCatImage, LoadsToSrecCatsOwnBinary)
{
    const std::string name = GetParam().name;
    const Bytes reference = ReadAll(kFixtures / (name + ".ref"));
    ASSERT_GT(reference.size(), GetParam().lowestAtLeast + 0x1000u) << "fixture too small to prove anything";

    Bytes image(kImageSize, 0xFF);
    cMSLoader loader;
    ASSERT_EQ(loader.Load((kFixtures / (name + ".bin")).string(), true, image), LoadResult::Ok);
    EXPECT_EQ(loader.GetImageInfo().highestEnd, reference.size());
    EXPECT_GE(loader.GetImageInfo().lowestAddress, GetParam().lowestAtLeast);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), image.begin()));
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(reference.size()), image.end(),
                            [](auto b) { return b == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(AddressLengths, SrecCatImage,
                         ::testing::Values(Variant{"program.a2", 0x1000}, Variant{"program.a3", 0x21000},
                                           Variant{"program.a4", 0xE1000}),
                         [](const auto &param) { return std::string(param.param.name).substr(8); });

TEST(ObjcopyImage, WithoutCountRecordIsRefused)
{
    Bytes image(kImageSize, 0xFF);
    cMSLoader loader;
    EXPECT_EQ(loader.Load((kFixtures / "program.objcopy.bin").string(), true, image), LoadResult::CountMismatch);
}

}  // namespace
}  // namespace romfeed::image::test
