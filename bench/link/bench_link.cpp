// Bytes per second through libmeterio.so and the simulated instrument's
// socket, the way the download library moves data: a 64 MiB direct-write
// message sent in pieces of 131072 bytes, and a 64 MiB flash dump received as
// one block in chunks of 1 MiB.
#include "link/meterio.h"
#include "tests/support/sim_process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDataSize = 64u * 1024u * 1024u;
constexpr std::size_t kPiece = 131072;
constexpr std::int32_t kChunk = 1048576;

class Bench {
public:
    Bench()
        : sim_({"--flash-size", "64M"}, "BENCH0001") {
        if (MioInitialize(MIO_WIRE_USB, sim_.address().c_str(), &id_) != MIO_OK) {
            throw std::runtime_error("cannot open the simulated instrument");
        }
        MioSetTimeout(id_, 600);
    }
    ~Bench() { MioFinish(id_); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    std::int32_t id() const { return id_; }

    // The instrument's status query must answer no error.
    bool status_ok() {
        char reply[512];
        std::int32_t length = 0;
        return MioSend(id_, "STATUS:ERROR?") == MIO_OK && MioReceive(id_, reply, sizeof reply, &length) == MIO_OK &&
               std::string(reply, static_cast<std::size_t>(length)) == "0,\"No error\"\n";
    }

private:
    testsupport::SimInstrument sim_;
    std::int32_t id_ = -1;
};

Bench &bench() {
    static Bench instance;
    return instance;
}

// The direct-write block: command, "#8" and the count, then the data.
std::vector<char> direct_write_message() {
    const std::string count = std::to_string(kDataSize);
    const std::string header = ":FLASHROM:DIRECTWRITE:EXECUTE #" + std::to_string(count.size()) + count;
    std::vector<char> message(header.begin(), header.end());
    message.resize(header.size() + kDataSize);
    for (std::size_t i = header.size(); i < message.size(); ++i) {
        message[i] = static_cast<char>(i * 31u);
    }
    return message;
}

// Offset command, the block in pieces of kPiece bytes, and the status query
// (the instrument has taken the whole message once it answers).
const char *write_flash(Bench &b, const std::vector<char> &message) {
    if (MioSend(b.id(), ":FLASHROM:DIRECTWRITE:OFFSET #H00000000") != MIO_OK || !b.status_ok()) {
        return "offset command failed";
    }
    for (std::size_t at = 0; at < message.size(); at += kPiece) {
        const auto n = std::min(kPiece, message.size() - at);
        const bool last = at + n == message.size();
        if (MioSendOnly(b.id(), message.data() + at, static_cast<std::int32_t>(n), last ? 1 : 0) != MIO_OK) {
            return "MioSendOnly failed";
        }
    }
    return b.status_ok() ? nullptr : "direct write reported an error";
}

void BM_SendPieces(benchmark::State &state) {
    Bench &b = bench();
    const auto message = direct_write_message();
    // Once untimed: the instrument's first 64 MiB message grows its buffers.
    if (const char *failure = write_flash(b, message)) {
        state.SkipWithError(failure);
        return;
    }
    for (auto _ : state) {
        if (const char *failure = write_flash(b, message)) {
            state.SkipWithError(failure);
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_SendPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The dump read-back: enable, request, header, then the block in chunks of
// kChunk bytes. Adds the time from the header to the end to data_phase.
const char *read_dump(Bench &b, std::vector<char> &buffer, std::chrono::duration<double> &data_phase) {
    const std::string dump = ":DUMPBIN? #H00000000," + std::to_string(kDataSize) + ",BYTE,0";
    if (MioSend(b.id(), ":DUMPENABLE") != MIO_OK || !b.status_ok() || MioSend(b.id(), dump.c_str()) != MIO_OK) {
        return "dump request failed";
    }
    std::int32_t announced = 0;
    if (MioReceiveBlockHeader(b.id(), &announced) != MIO_OK || announced != static_cast<std::int32_t>(kDataSize)) {
        return "block header failed";
    }
    const auto data_start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    for (;;) {
        std::int32_t got = 0;
        std::int32_t end = 0;
        const auto want = static_cast<std::int32_t>(std::min<std::size_t>(buffer.size() - received, kChunk));
        if (MioReceiveBlockData(b.id(), buffer.data() + received, want, &got, &end) != MIO_OK) {
            return "block data failed";
        }
        received += static_cast<std::size_t>(got);
        if (end != 0) {
            break;
        }
    }
    data_phase += std::chrono::steady_clock::now() - data_start;
    return received == kDataSize ? nullptr : "block length differs";
}

void BM_ReceiveBlock(benchmark::State &state) {
    Bench &b = bench();
    // Touched before timing, so that first-touch page faults are not counted.
    std::vector<char> buffer(kDataSize + 1, '\0');
    // Once untimed: the instrument's first 64 MiB reply grows its buffers.
    std::chrono::duration<double> warm_up{0};
    if (const char *failure = read_dump(b, buffer, warm_up)) {
        state.SkipWithError(failure);
        return;
    }
    // The instrument builds its whole reply before the header leaves; the
    // time from the header to the end shows the link alone.
    std::chrono::duration<double> data_phase{0};
    for (auto _ : state) {
        if (const char *failure = read_dump(b, buffer, data_phase)) {
            state.SkipWithError(failure);
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
    if (data_phase.count() > 0) {
        state.counters["block_data_MB/s"] =
            static_cast<double>(state.iterations() * kDataSize) / data_phase.count() / 1e6;
    }
}
BENCHMARK(BM_ReceiveBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
