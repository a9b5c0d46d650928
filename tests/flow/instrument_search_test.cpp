// The one instrument search against the link's real listing of a simulator
// folder: every instrument is listed, also past the link's first table, and
// a folder with more than the search takes says so.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "flow/instrument_search.h"
#include "link/meterio.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace {

// A socket file as a simulated instrument leaves it; nobody listens on it:
// the search lists without opening.
void PlaceInstrument(const std::string &folder, const std::string &serial)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/" + serial + ".sock";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
}

std::string SerialNumber(std::size_t i)
{
    std::string digits = std::to_string(i);
    return "SRCH" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

TEST(InstrumentSearch, ListsEveryInstrumentUpToItsCap)
{
    struct Case {
        std::size_t present;
        std::size_t listed;
        bool tooMany;
    };
    // 127 was once a silent limit; 64 is the first table the search tries.
    const Case cases[] = {{0, 0, false},
                          {1, 1, false},
                          {64, 64, false},
                          {65, 65, false},
                          {128, 128, false},
                          {flow::kMostInstruments, flow::kMostInstruments, false},
                          {flow::kMostInstruments + 1, flow::kMostInstruments, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.present);
        const testsupport::TempFolder folder;
        testsupport::ScopedEnvironment environment;
        environment.Set("METERIO_SIM_DIR", folder.path().string());
        environment.Set("METERIO_TRANSPORTS", "sim");
        for (std::size_t i = 0; i < c.present; ++i) {
            PlaceInstrument(folder.path().string(), SerialNumber(i));
        }
        const flow::SearchResult result = flow::SearchInstruments();
        EXPECT_EQ(result.tooMany, c.tooMany);
        EXPECT_EQ(result.linkResult, c.tooMany ? MIO_ERR_BUFFER : MIO_OK);
        ASSERT_EQ(result.instruments.size(), c.listed);
        std::set<std::string> serials;
        for (const flow::FoundAddress &found : result.instruments) {
            EXPECT_NE(found.address.find(found.serial), std::string::npos) << found.address;
            serials.insert(found.serial);
        }
        EXPECT_EQ(serials.size(), c.listed) << "an instrument listed twice";
        if (!c.tooMany && c.present > 0) {
            EXPECT_EQ(serials.count(SerialNumber(c.present - 1)), 1u);
        }
    }
}

}  // namespace
