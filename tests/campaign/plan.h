// One run of the fault campaign, drawn from its seed and number alone, so
// that any run can be replayed by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

// The four exports that send something to the instrument.
enum class Export { DownloadFile, DownloadFileEx, DownloadFpgaFile, FlashWrite };

enum class FaultKind {
    None,
    BreakAt,        // --break-at CMD[@N]
    BreakReadBack,  // --break-readback-after N
    Refuse,         // --refuse CMD[@N]
    ErrorAt,        // --error-at CMD[@N]=CODE
    Corrupt,        // --corrupt-readback N
    Announce,       // --readback-announce D
    Extra,          // --readback-extra N
    Delay,          // --reply-delay MS, below the time-out
    DelayTimeOut,   // --reply-delay MS, beyond the time-out
    LineEnds,       // --crlf
    Pacing,         // --latency MS and --rate N
    HangUp,         // --hangup-after CMD[@N]
    Kill,           // SIGKILL at a random moment
};
inline constexpr int kFaultKinds = static_cast<int>(FaultKind::Kill) + 1;

const char *Name(Export which);
const char *Name(FaultKind kind);

inline constexpr std::uint64_t kFlashSize = 1u << 20;
// Every wait of the link is bounded by a time-out of 10 s (commands) or 60 s
// (bulk data); a failing run waits through at most one of them.
inline constexpr std::chrono::seconds kLongestTimeOut{60};
inline constexpr std::chrono::seconds kCommandTimeOut{10};

// splitmix64: a well-spread 64-bit sequence from any seed, the same on every
// machine and library (unlike the standard distributions).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high].
    std::uint64_t Between(std::uint64_t low, std::uint64_t high) { return low + Next() % (high - low + 1); }
    bool Chance(unsigned percent) { return Next() % 100 < percent; }
    template <typename T>
    const T &Pick(const std::vector<T> &items)
    {
        return items[Next() % items.size()];
    }

    // The sequence of run `run` of the campaign with seed `seed`: seed and
    // run mixed so that neighbouring runs share nothing.
    static Random ForRun(std::uint64_t seed, std::uint64_t run)
    {
        Random mixer(seed);
        return Random(mixer.Next() ^ (run * 0xD1B54A32D192ED03ull));
    }

private:
    std::uint64_t state_;
};

struct RunPlan {
    std::uint64_t seed = 0;
    std::uint64_t run = 0;
    std::uint64_t flash_size = kFlashSize;
    Export which = Export::DownloadFile;
    std::vector<std::uint8_t> file;        // what is sent
    std::uint32_t address = 0;             // downloadFile: flash offset (never 0: that is an image file)
    std::uint32_t write_size = 0;          // downloadFile: bytes per block
    std::uint32_t flash_write_offset = 0;  // FlashWrite: where the instrument puts the file
    std::vector<std::uint8_t> previous;    // downloadFileEx: the target before
    std::vector<std::uint8_t> older;       // downloadFileEx: backup2.bin before
    FaultKind fault = FaultKind::None;
    std::vector<std::string> options;         // instrument-sim's fault options
    std::chrono::microseconds kill_after{0};  // FaultKind::Kill
    std::chrono::milliseconds reply_delay{0};
    // Time the run may take beyond one time-out (10 s, or 60 s where the
    // fault may silence the instrument during bulk data): pacing and
    // delays below the time-out, plus room for a busy machine.
    std::chrono::milliseconds allowance{0};
    bool may_time_out = false;

    std::string Describe() const;
    // The export, the file and where it goes, without the fault.
    std::string DescribeTransfer() const;
};

// The plan of run `run` of the campaign with seed `seed`.
RunPlan Draw(std::uint64_t seed, std::uint64_t run);

// Draws the export, then a file of `size(random, export)` bytes and where it
// goes (plan.flash_size bounds the flash addresses); sets plan.options to
// the instrument's options for it. Returns the number of blocks it is sent
// in.
using SizeDrawer = std::size_t (*)(Random &random, Export which);
std::uint64_t DrawTransfer(Random &random, RunPlan &plan, SizeDrawer size);

// How many replies the instrument sends when the export runs to its end
// (status queries and the read-back), each in one transfer or more.
std::uint64_t Replies(const RunPlan &plan, std::uint64_t blocks);

}  // namespace campaign
