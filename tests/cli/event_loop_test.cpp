// The main thread's event loop with real workers posting through a real
// channel.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cli/event_loop.h"
#include "cli/events.h"
#include "cli/interrupt_signals.h"
#include "cli/reporter.h"
#include "cli/run_stop.h"

namespace {

// A soft limit on descriptors below two makes poll() of two fail (EINVAL)
// without closing anything.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

    bool Set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

std::unique_ptr<cli::Event> Post(cli::EventBody body)
{
    return std::make_unique<cli::Event>(cli::Event{0, std::move(body)});
}

// A worker posts more events than the pipe holds, so it blocks until the
// loop takes them. When poll() fails the loop must still take every one
// (else the worker never ends and joining it hangs) and say what failed.
TEST(EventLoopTest, FailingPollStillTakesEveryEventAndSaysSo)
{
    cli::EventChannel channel;
    ASSERT_TRUE(channel.Valid());
    std::ostringstream out;
    std::ostringstream err;
    cli::Reporter reporter(cli::OutputMode::Plain, "update", {"SN01"}, {&out, &err, [] { return std::size_t{0}; }});
    cli::InterruptSignals signals;
    ASSERT_GE(signals.Fd(), 0);
    cli::RunStop stop(1);

    constexpr int kProgressEvents = 20000;  // a pipe holds 8192 pointers
    std::promise<void> running;
    std::promise<void> mayEnd;
    std::thread worker([&, end = mayEnd.get_future()] {
        running.set_value();
        channel.Post(Post(cli::Started{}));
        for (int i = 0; i < kProgressEvents; ++i) {
            channel.Post(Post(cli::Progressed{double(i) / kProgressEvents, std::uint64_t(i), 0}));
        }
        cli::Finished finished;
        finished.codeName = "ROMFEED_OK";
        finished.outcome = "success";
        channel.Post(Post(finished));
        end.wait();
    });
    // The undefined-behaviour checker verifies an object's type the first
    // time a virtual member is called on it, through a pipe of its own: the
    // worker's start and the streams are looked at before no descriptor can
    // be had, and the worker ends after.
    running.get_future().wait();
    out << std::flush;
    err << std::flush;
    {
        DescriptorLimit limit(1);
        ASSERT_TRUE(limit.Set());
        cli::RunEventLoop(channel, reporter, signals, 1, stop);
    }
    const bool finished = reporter.Done(0);
    if (!finished) {
        cli::RunEventLoop(channel, reporter, signals, 1, stop);  // so that the worker can end
    }
    mayEnd.set_value();
    worker.join();
    EXPECT_TRUE(finished) << "the loop left before the worker's result";
    EXPECT_NE(err.str().find("poll"), std::string::npos) << err.str();
}

}  // namespace
