// A recording of usbtmc_recorder.so read back, and the bare loop that makes
// its calls again on a node: shared by the in-process and the cold-start
// benchmarks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usbtmc_record.h"

namespace usbtmc_replay {

struct Call {
    usbtmc_record record{};
    std::size_t payload = 0;  // offset of the call's bytes in Recording::bytes
};

struct Recording {
    std::vector<Call> calls;
    std::unique_ptr<unsigned char[]> bytes;  // the whole file, not zeroed first
    std::size_t size = 0;
    std::size_t writes = 0, reads = 0, ioctls = 0, largest_read = 0;
};

// The recording, or nothing with an error text.
std::optional<Recording> load(const std::filesystem::path &path, std::string &error);

// The bare loop: the recorded calls once more, reading into `in` (at least
// largest_read bytes). The number of the first call that came back otherwise
// than recorded, or -1.
long replay(int fd, const Recording &recording, std::vector<unsigned char> &in);

}  // namespace usbtmc_replay
