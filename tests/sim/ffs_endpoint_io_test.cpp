// EndpointIo on a plain file: the kernel's asynchronous I/O completes
// there at once, which is enough to see where each completion goes.
#include "sim/ffs_endpoint_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using sim::EndpointIo;

struct Seen {
    std::uint64_t owner;
    bool read;
    bool adopted;
    long result;
    std::string data;
};

class EndpointIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(file_) << "memfd_create";
        const std::string text = "DEV_DEP_MSG_OUT bytes";
        ASSERT_EQ(::write(file_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits for the eventfd, then reaps what is there.
    std::vector<Seen> reap() {
        pollfd fd{io_.event_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&fd, 1, -1), 1);
        std::vector<Seen> seen;
        io_.reap([&](const EndpointIo::Completion &c) {
            seen.push_back({c.owner, c.read, c.adopted, c.result, std::string(c.data.begin(), c.data.end())});
        });
        return seen;
    }

    sim::UniqueFd file_{::memfd_create("endpoint", MFD_CLOEXEC)};
    EndpointIo io_;
};

TEST_F(EndpointIoTest, ReadBringsTheBytesToItsOwner) {
    io_.read(file_.get(), 7, 3);
    auto seen = reap();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].owner, 3u);
    EXPECT_TRUE(seen[0].read);
    EXPECT_FALSE(seen[0].adopted);
    EXPECT_EQ(seen[0].result, 7);
    EXPECT_EQ(seen[0].data, "DEV_DEP");
}

// Completed but not reaped yet when dropped: what a cancelled read of an
// aborted transfer had already taken must not reach anyone.
TEST_F(EndpointIoTest, CancelledRequestsGoToNobodyEvenWhenAlreadyDone) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(4, 'x');
    io_.read(file_.get(), 8, 1);
    io_.write(file_.get(), bytes, 0, bytes->size(), 1);
    io_.read(file_.get(), 8, 2);
    io_.cancel_reads(1);
    auto seen = reap();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &s : seen) {
        EXPECT_FALSE(s.owner == 1 && s.read) << "a cancelled read was handed out";
    }
    io_.write(file_.get(), bytes, 0, bytes->size(), 1);
    io_.read(file_.get(), 8, 1);
    io_.cancel_writes(1);
    seen = reap();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].read);
}

// A read still out when a new period begins is handed over as adopted;
// the old period's writes are not.
TEST_F(EndpointIoTest, AdoptedReadsChangeOwnerAndSaySo) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(2, 'y');
    io_.write(file_.get(), bytes, 0, bytes->size(), 5);
    io_.read(file_.get(), 4, 5);
    EXPECT_TRUE(io_.adopt_reads(5, 6));
    EXPECT_FALSE(io_.adopt_reads(5, 7));
    auto seen = reap();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &s : seen) {
        EXPECT_EQ(s.owner, s.read ? 6u : 5u);
        EXPECT_EQ(s.adopted, s.read);
    }
}

// A request the kernel refuses at submission still completes, with its
// error, through the same eventfd: the loop has one way to learn of it.
TEST_F(EndpointIoTest, RefusedRequestCompletesWithItsError) {
    io_.read(-1, 8, 4);
    io_.write(-1, nullptr, 0, 0, 4);
    auto seen = reap();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &s : seen) {
        EXPECT_EQ(s.owner, 4u);
        EXPECT_EQ(s.result, -EBADF);
        EXPECT_TRUE(s.data.empty());
    }
}

}  // namespace
