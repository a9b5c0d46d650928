// What the download benchmarks move: files on disk, an instrument-sim child
// with room for them, and the bare link doing the engine's transfer by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"

namespace bench_download {

inline constexpr std::uint64_t kRawSize = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kRawAddress = 0x1000000;  // behind the image's megabyte
inline constexpr std::uint64_t kImageSize = 1024u * 1024u;

// How the workload reaches the instrument: "sim" (the simulator's UNIX
// socket), or "socket" or "vxi11" on the LAN at 127.0.0.2 on the standard
// ports, which needs the program to be in a network of its own
// (testsupport::EnterPrivateNetwork). Set before the first Workload.
void UseTransport(const std::string &transport);
const std::string &Transport();

class Workload {
public:
    Workload();
    ~Workload();
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;

    std::int32_t id() const { return id_; }
    const std::filesystem::path &raw_file() const { return raw_; }
    const std::filesystem::path &image_file() const { return image_; }
    const std::vector<std::uint8_t> &raw_bytes() const { return rawBytes_; }
    const std::vector<std::uint8_t> &image_bytes() const { return imageBytes_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path raw_;
    std::filesystem::path image_;
    std::vector<std::uint8_t> rawBytes_;
    std::vector<std::uint8_t> imageBytes_;  // the image as flash holds it
    std::unique_ptr<testsupport::SimInstrument> sim_;
    std::int32_t id_ = -1;
};

// The link alone, the way downloadFile moves `data` to `address`: set-up
// command and status, offset command and status, one definite-length block in 131072-byte pieces and
// status, ":DUMPENABLE" and status, ":DUMPBIN?" and the block read in 1 MiB
// calls into a buffer of its own. Returns false on any failure.
bool LinkTransfer(std::int32_t id, const std::vector<std::uint8_t> &data, std::uint32_t address,
                  std::vector<std::uint8_t> &readBack);

}  // namespace bench_download
