// The image reader against srec_cat on the same 1 MiB image: LoadImageFile
// (both passes) on the binary S-record file, and srec_cat converting the
// equivalent text S-record file to a binary. Both report MB/s of image bytes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "romfeed/image/load_image.h"
#include "romfeed/image/loader.h"

// Builds one pseudo-random image, encodes it record by record into a binary and a text file at
// once, and times a reader on each. The files and the image sit in one shared object, built on
// first use and removed with its folder at exit, so building them is never timed. Each benchmark
// also compares its result with the source image, the loader before its timed loop and srec_cat
// after it, and reports an error instead of a rate when they differ.
extern char **environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRecordData = 32;  // what srec_cat writes per line
constexpr std::uint32_t kStartAddress = 0x100;

// Appends the same record to both forms. The count covers body and checksum, so a body may hold at
// most 254 bytes. The checksum is the ones' complement of the low byte of count plus body: type 8
// with body 00 01 00 has count 4, sum 5 and checksum FA, in text S804000100FA.
void AddRecord(Bytes &binary, std::string &text, std::uint8_t type, const Bytes &body)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto count = static_cast<std::uint8_t>(body.size() + 1);
    std::uint8_t sum = count;
    for (std::uint8_t b : body) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    const auto checksum = static_cast<std::uint8_t>(0xFF - sum);

    // The binary form holds the type as a plain number, where the text form has an 'S' and a
    // digit.
    binary.push_back(type);
    binary.push_back(count);
    binary.insert(binary.end(), body.begin(), body.end());
    binary.push_back(checksum);

    text += 'S';
    text += static_cast<char>('0' + type);
    auto hex = [&text](std::uint8_t b) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    };
    hex(count);
    for (std::uint8_t b : body) {
        hex(b);
    }
    hex(checksum);
    text += '\n';
}

// The image, its binary and text S-record files, and a place for srec_cat's output.
class Workload {
public:
    Workload()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-image-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern then holds the folder's real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir_ = pattern;

        // The fixed seed gives the same image on every run, so figures from different runs
        // compare.
        std::mt19937 generator(2026);
        image_.resize(romfeed::image::kImageSize);
        for (auto &b : image_) {
            b = static_cast<std::uint8_t>(generator());
        }
        Bytes binary;
        std::string text;
        AddRecord(binary, text, 0, {0, 0, 'b', 'e', 'n', 'c', 'h'});
        std::uint32_t records = 0;
        // Each slice takes a full kRecordData bytes, so the image size must be a multiple of 32.
        // The three address bytes reach up to 16 MiB.
        for (std::size_t address = 0; address < image_.size(); address += kRecordData, ++records) {
            Bytes body{static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                       static_cast<std::uint8_t>(address)};
            body.insert(body.end(), image_.begin() + static_cast<std::ptrdiff_t>(address),
                        image_.begin() + static_cast<std::ptrdiff_t>(address + kRecordData));
            AddRecord(binary, text, 2, body);
        }
        // The type 5 record carries the number of data records only: 1 MiB in 32-byte pieces is
        // 32768, written 00 80 00.
        AddRecord(binary, text, 5,
                  {static_cast<std::uint8_t>(records >> 16), static_cast<std::uint8_t>(records >> 8),
                   static_cast<std::uint8_t>(records)});
        AddRecord(binary, text, 8,
                  {0, static_cast<std::uint8_t>(kStartAddress >> 8), static_cast<std::uint8_t>(kStartAddress)});

        binaryPath_ = (dir_ / "image.bin").string();
        textPath_ = (dir_ / "image.srec").string();
        outputPath_ = (dir_ / "srec_cat-out.bin").string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a benchmark opens it.
        std::ofstream(binaryPath_, std::ios::binary)
            .write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
        std::ofstream(textPath_, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        binarySize_ = binary.size();
        textSize_ = text.size();
    }
    ~Workload()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    Bytes image_;
    std::string binaryPath_;
    std::string textPath_;
    std::string outputPath_;
    std::size_t binarySize_ = 0;
    std::size_t textSize_ = 0;
};

Workload &Work()
{
    static Workload work;
    return work;
}

void BM_LoadImageFile(benchmark::State &state)
{
    Workload &work = Work();
    romfeed::DataBuffer data;
    std::uint64_t length = 0;
    if (romfeed::LoadImageFile(work.binaryPath_, nullptr, data, length) != 0 || length != work.image_.size() ||
        std::memcmp(data.get(), work.image_.data(), work.image_.size()) != 0) {
        state.SkipWithError("the image did not load to its source");
        return;
    }
    for (auto _ : state) {
        const std::int32_t result = romfeed::LoadImageFile(work.binaryPath_, nullptr, data, length);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(data.get());
    }
    // Counts image bytes, not file bytes, so the two rates compare although a data record takes 38
    // bytes in binary and 77 in text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * work.image_.size()));
    state.counters["file_bytes"] = static_cast<double>(work.binarySize_);
}
BENCHMARK(BM_LoadImageFile)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef SREC_CAT_PATH
// srec_cat <text> -o <out> -binary as a child process, start to exit.
bool RunSrecCat(const Workload &work)
{
    std::vector<std::string> args{SREC_CAT_PATH, work.textPath_, "-o", work.outputPath_, "-binary"};
    std::vector<char *> argv;
    for (auto &arg : args) {
        // These pointers reach into the strings of args, which must stay unchanged until the
        // spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, SREC_CAT_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error counts as a failed
    // run.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SrecCatTextToBinary(benchmark::State &state)
{
    Workload &work = Work();
    for (auto _ : state) {
        if (!RunSrecCat(work)) {
            state.SkipWithError("srec_cat failed");
            return;
        }
    }
    // Checks what the last run left, outside the timed loop.
    std::ifstream out(work.outputPath_, std::ios::binary);
    const Bytes converted{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
    if (converted != work.image_) {
        state.SkipWithError("srec_cat's binary differs from the image");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * work.image_.size()));
    state.counters["file_bytes"] = static_cast<double>(work.textSize_);
}
// Wall-clock time is needed here because the work is done in a child, whose CPU time is not this
// process's own.
BENCHMARK(BM_SrecCatTextToBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#endif

}  // namespace

BENCHMARK_MAIN();
