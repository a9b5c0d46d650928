// downloadFile end to end against instrument-sim, and the bare link moving
// the same bytes the same way in the same run. Bytes per second count the
// data once each way (written and read back).
//   bench_download [--transport=sim|socket|vxi11] --benchmark_min_time=2
// socket and vxi11 reach the instrument on the LAN, inside a network
// namespace of the program's own (root or unprivileged user namespaces).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "download_workload.h"
#include "link/meterio.h"
#include "private_network.h"
#include "romfeed/romfeed.h"

namespace bench_download {
namespace {

Workload &Shared()
{
    static Workload workload;
    return workload;
}

void BM_Link16MiB(benchmark::State &state)
{
    Workload &w = Shared();
    std::vector<std::uint8_t> readBack;
    for (auto _ : state) {
        if (!LinkTransfer(w.id(), w.raw_bytes(), kRawAddress, readBack)) {
            state.SkipWithError("link transfer failed");
            return;
        }
        benchmark::DoNotOptimize(readBack.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRawSize));
}

void BM_DownloadFile16MiB(benchmark::State &state)
{
    Workload &w = Shared();
    for (auto _ : state) {
        const std::int32_t result =
            downloadFile(w.id(), w.raw_file().c_str(), kRawAddress, static_cast<std::uint32_t>(kRawSize), nullptr);
        if (result != 0) {
            state.SkipWithError("downloadFile failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRawSize));
}

void BM_Link1MiB(benchmark::State &state)
{
    Workload &w = Shared();
    std::vector<std::uint8_t> readBack;
    for (auto _ : state) {
        if (!LinkTransfer(w.id(), w.image_bytes(), 0, readBack)) {
            state.SkipWithError("link transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kImageSize));
}

void BM_DownloadImage1MiB(benchmark::State &state)
{
    Workload &w = Shared();
    for (auto _ : state) {
        if (downloadFile(w.id(), w.image_file().c_str(), 0, static_cast<std::uint32_t>(kImageSize), nullptr) != 0) {
            state.SkipWithError("downloadFile failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kImageSize));
}

// Interleaved so that both sides see the same machine load.
BENCHMARK(BM_Link16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadFile16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Link1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadImage1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_download

int main(int argc, char **argv)
{
    // Ours first, then the rest for the benchmark library.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--transport=", 12) == 0) {
            bench_download::UseTransport(argv[i] + 12);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const std::string &transport = bench_download::Transport();
    if (transport != "sim" && transport != "socket" && transport != "vxi11") {
        std::fprintf(stderr, "bench_download: --transport is sim, socket or vxi11\n");
        return 2;
    }
    if (transport != "sim") {
        if (const std::string problem = testsupport::EnterPrivateNetwork(); !problem.empty()) {
            std::fprintf(stderr, "bench_download: no private network for the LAN transports: %s\n", problem.c_str());
            return 1;
        }
    }
    benchmark::AddCustomContext("transport", transport);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
