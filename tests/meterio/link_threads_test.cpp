// libmeterio.so used from several threads at once: searches during
// transfers, a connection misused by two threads, MioFinish racing a
// transfer. The link must answer with errors, never crash or race.
#include "link/meterio.h"
#include "tests/support/link_calls.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport::link;
using testsupport::SimInstrument;

std::string serial_number(int i) { return "THR0" + std::to_string(i); }

// Writes `data` into the flash and reads it back; true when it came back whole.
bool write_and_read_back(std::int32_t id, const std::vector<std::uint8_t> &data) {
    direct_write(id, data, 65536);
    request_dump(id, data.size());
    std::int32_t announced = 0;
    if (MioReceiveBlockHeader(id, &announced) != MIO_OK || announced != static_cast<std::int32_t>(data.size())) {
        return false;
    }
    std::vector<std::uint8_t> readback(data.size() + 1);
    std::int32_t got = 0;
    std::int32_t end = 0;
    return MioReceiveBlockData(id, readback.data(), static_cast<std::int32_t>(readback.size()), &got, &end) == MIO_OK &&
           end != 0 && got == announced && std::equal(data.begin(), data.end(), readback.begin());
}

// The wizard searches on a device change while the worker uses the connection.
TEST(LinkThreads, SearchWhileAnotherThreadTransfers) {
    SimInstrument sim({}, "SIM0001");
    Connection c;
    ASSERT_EQ(MioInitialize(MIO_WIRE_USB, "usb:SIM0001", &c.id), MIO_OK);
    ASSERT_EQ(MioSetTimeout(c.id, 600), MIO_OK);
    std::atomic<bool> done{false};
    std::atomic<int> searches{0};
    std::atomic<int> bad{0};
    std::thread searcher([&] {
        std::vector<MioDeviceRecord> table(127);
        // At least a few searches, also when the transfers are quick.
        for (int round = 0; !done || round < 4; ++round) {
            std::int32_t count = 0;
            Connection other;
            // One connection per instrument: a second one is refused.
            if (MioSearchDevices(MIO_WIRE_USB, table.data(), 127, &count, nullptr) != MIO_OK || count != 1 ||
                MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &other.id) != MIO_ERR_IN_USE) {
                ++bad;
            }
            ++searches;
        }
    });
    const auto data = testsupport::SampleBytes(1u << 20, 5);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(write_and_read_back(c.id, data)) << round;
    }
    done = true;
    searcher.join();
    EXPECT_GE(searches.load(), 4);
    EXPECT_EQ(bad.load(), 0);
}

// Eight instruments updated at once while another thread keeps searching and
// trying connections of its own: refused while an instrument is in use,
// opened and closed again once it is free.
TEST(LinkThreads, SearchesWhileEightConnectionsTransfer) {
    constexpr int kInstruments = 8;
    std::vector<std::unique_ptr<SimInstrument>> sims;
    sims.push_back(std::make_unique<SimInstrument>(std::vector<std::string>{}, serial_number(0)));
    for (int i = 1; i < kInstruments; ++i) {
        sims.push_back(std::make_unique<SimInstrument>(std::vector<std::string>{}, serial_number(i), sims[0]->dir()));
    }

    std::atomic<int> transfers_left{kInstruments};
    std::atomic<int> searches{0};
    std::atomic<int> bad_searches{0};
    std::latch opened(kInstruments);
    std::thread searcher([&] {
        opened.wait();  // the instruments are the workers' first
        std::vector<MioDeviceRecord> table(127);
        // At least a few searches, also when the transfers are quick.
        for (int round = 0; transfers_left > 0 || round < 8; ++round) {
            std::int32_t count = 0;
            if (MioSearchDevices(MIO_WIRE_USB, table.data(), 127, &count, nullptr) != MIO_OK || count != kInstruments) {
                ++bad_searches;
            }
            Connection other;
            const auto address = "sim:" + serial_number(round % kInstruments);
            if (const auto r = MioInitialize(MIO_WIRE_USB, address.c_str(), &other.id);
                r != MIO_OK && r != MIO_ERR_IN_USE) {
                ++bad_searches;
            }
            ++searches;
        }
    });

    std::array<std::atomic<int>, kInstruments> whole{};
    std::vector<std::thread> workers;
    for (int i = 0; i < kInstruments; ++i) {
        workers.emplace_back([&, i] {
            Connection c;
            const auto address = "sim:" + serial_number(i);
            const bool open = MioInitialize(MIO_WIRE_USB, address.c_str(), &c.id) == MIO_OK;
            opened.count_down();
            if (open && MioSetTimeout(c.id, 600) == MIO_OK) {
                for (int round = 0; round < 3; ++round) {
                    const auto data = testsupport::SampleBytes(256u << 10, static_cast<std::uint32_t>(i * 10 + round));
                    if (write_and_read_back(c.id, data)) {
                        ++whole[static_cast<std::size_t>(i)];
                    }
                }
            }
            --transfers_left;
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    searcher.join();
    for (int i = 0; i < kInstruments; ++i) {
        EXPECT_EQ(whole[static_cast<std::size_t>(i)].load(), 3) << serial_number(i);
    }
    EXPECT_GE(searches.load(), 8);
    EXPECT_EQ(bad_searches.load(), 0);
}

// A call on a connection that another thread is inside is refused, changes
// nothing, and does not disturb the call in progress.
TEST(LinkThreads, SecondThreadOnABusyConnectionIsRefused) {
    SimInstrument sim({"--refuse", "*IDN?"}, "SIM0001");
    Connection c;
    ASSERT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &c.id), MIO_OK);
    ASSERT_EQ(MioSetTimeout(c.id, 6000), MIO_OK);  // the reply never comes: the call waits until the end
    ASSERT_EQ(MioSend(c.id, "*IDN?"), MIO_OK);

    std::atomic<std::int32_t> waiting_result{-1};
    // jthread: a failed assertion below must not end the whole test program.
    std::jthread waiter([&] {
        char buffer[64];
        std::int32_t length = 0;
        std::int32_t result = MIO_ERR_STATE;
        // The probes below may hold the connection for a moment: then this
        // call is the refused one, and tries again.
        while (result == MIO_ERR_STATE) {
            result = MioReceive(c.id, buffer, sizeof buffer, &length);
        }
        waiting_result = result;
    });
    // The same time-out again is harmless if it gets in before the waiter;
    // the first refusal shows that the waiter is inside its call.
    while (MioSetTimeout(c.id, 6000) != MIO_ERR_STATE) {
        ASSERT_EQ(waiting_result.load(), -1) << "the waiter's call ended early";
        std::this_thread::yield();
    }

    char buffer[16];
    std::int32_t n = 0;
    std::int32_t end = 0;
    const struct {
        const char *call;
        std::function<std::int32_t()> make;
    } calls[] = {
        {"MioSetTimeout", [&] { return MioSetTimeout(c.id, 10); }},
        {"MioSend", [&] { return MioSend(c.id, "*RST"); }},
        {"MioSendOnly", [&] { return MioSendOnly(c.id, "*RST", 4, 1); }},
        {"MioReceive", [&] { return MioReceive(c.id, buffer, sizeof buffer, &n); }},
        {"MioReceiveBlockHeader", [&] { return MioReceiveBlockHeader(c.id, &n); }},
        {"MioReceiveBlockData", [&] { return MioReceiveBlockData(c.id, buffer, sizeof buffer, &n, &end); }},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call.make(), MIO_ERR_STATE) << call.call;
    }
    EXPECT_EQ(MioGetLastError(c.id), MIO_OK);  // still the status of the MioSend before
    EXPECT_EQ(waiting_result.load(), -1);

    sim.kill();  // ends the waiter's call
    waiter.join();
    EXPECT_EQ(waiting_result.load(), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(MioSend(c.id, "*IDN?"), MIO_ERR_DISCONNECTED);  // no longer busy, but final
}

// Threads hammering one connection: each call either runs or is refused.
TEST(LinkThreads, ConcurrentCallsOnOneConnectionAreRunOrRefused) {
    SimInstrument sim({}, "SIM0001");
    Connection c;
    ASSERT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &c.id), MIO_OK);
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::atomic<int> run{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const auto r = MioSetTimeout(c.id, 100 + t);
                (r == MIO_OK ? run : r == MIO_ERR_STATE ? refused : other)++;
                const auto last = MioGetLastError(c.id);
                if (last != MIO_OK) {
                    ++other;  // a refused call must not have recorded its status
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(run + refused, kThreads * kCalls);
    EXPECT_GT(run.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,SIM0001,1.04\n");
}

// One step of a download as raw calls: every result is kept, none asserted,
// since the connection may be finished by another thread at any moment.
void download_step(std::int32_t id, std::vector<std::int32_t> &results, std::atomic<int> &calls) {
    static const auto block = [] {
        const auto data = testsupport::SampleBytes(64u << 10, 9);
        std::string message = ":FLASHROM:DIRECTWRITE:EXECUTE #565536";
        message.append(data.begin(), data.end());
        return message;
    }();
    const auto note = [&](std::int32_t r) {
        results.push_back(r);
        ++calls;
        calls.notify_all();
    };
    note(MioSend(id, ":FLASHROM:DIRECTWRITE:OFFSET #H00000000"));
    for (std::size_t at = 0; at < block.size(); at += 16384) {
        const auto n = std::min<std::size_t>(16384, block.size() - at);
        note(MioSendOnly(id, block.data() + at, static_cast<std::int32_t>(n), at + n == block.size() ? 1 : 0));
    }
    note(MioSend(id, "STATUS:ERROR?"));
    char reply[64];
    std::int32_t length = 0;
    note(MioReceive(id, reply, sizeof reply, &length));
}

// MioFinish from other threads while a transfer is running on the id, at a
// different moment each round: the transfer's calls end in MIO_ERR_UNKNOWN_ID,
// exactly one MioFinish succeeds, and the instrument still works afterwards.
TEST(LinkThreads, FinishRacingATransferEndsInErrorsNotACrash) {
    SimInstrument sim({}, "SIM0001");
    for (int round = 0; round < 16; ++round) {
        std::int32_t id = -1;
        ASSERT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &id), MIO_OK);
        ASSERT_EQ(MioSetTimeout(id, 600), MIO_OK);
        std::atomic<int> calls{0};
        std::vector<std::int32_t> results;
        std::thread transfer([&] {
            while (results.empty() || results.back() != MIO_ERR_UNKNOWN_ID) {
                download_step(id, results, calls);
            }
        });
        // Finish after a few calls (1 to 16), from two threads at once.
        const int after = 1 + round;
        for (int seen = calls.load(); seen < after; seen = calls.load()) {
            calls.wait(seen);
        }
        std::atomic<std::int32_t> other_finish{-1};
        std::thread finisher([&] { other_finish = MioFinish(id); });
        const auto finish = MioFinish(id);
        finisher.join();
        transfer.join();

        EXPECT_TRUE((finish == MIO_OK) != (other_finish == MIO_OK)) << finish << " " << other_finish.load();
        EXPECT_EQ(finish == MIO_OK ? other_finish.load() : finish, MIO_ERR_UNKNOWN_ID);
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), MIO_ERR_UNKNOWN_ID);
        const auto first_gone = std::find(results.begin(), results.end(), MIO_ERR_UNKNOWN_ID);
        EXPECT_TRUE(std::all_of(results.begin(), first_gone, [](std::int32_t r) { return r == MIO_OK; }))
            << "round " << round;
        EXPECT_TRUE(std::all_of(first_gone, results.end(), [](std::int32_t r) { return r == MIO_ERR_UNKNOWN_ID; }))
            << "round " << round;
        EXPECT_EQ(MioGetLastError(id), MIO_ERR_UNKNOWN_ID);
    }
    Connection c;
    ASSERT_EQ(MioInitialize(MIO_WIRE_USB, "sim:SIM0001", &c.id), MIO_OK);
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,SIM0001,1.04\n");
}

}  // namespace
