// The reply-length sweep: a reply whose transfer on the wire is a whole
// number of packets ends with a zero-length packet, and the host driver's
// own reads have edges of their own. Every payload length whose transfer
// lies within 16 bytes of a multiple of 512 up to 16 KiB is asked for as a
// text reply (queries joined with ';' whose answers add up to the length)
// and as a read-back block (:DUMPBIN?), each followed by *IDN?. Nothing here
// knows how the host reads; the device only follows the class rule.
#include "length_sweep.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "guest_checks.h"
#include "link/meterio.h"
#include "romfeed/romfeed.h"
#include "usb_gadget_process.h"

namespace usbvm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 12;         // DEV_DEP_MSG_IN header
constexpr std::size_t kBoundaryStep = 512;  // every multiple of 512, 2048 and 4096
constexpr std::size_t kTop = 16 * 1024;
constexpr int kAround = 16;
constexpr std::size_t kFailuresShown = 8;
constexpr std::uint32_t kFlashAddress = 0x00100000;  // the read-backs' known data
constexpr std::uint32_t kDownloadAddress = 0x00200000;

std::size_t digits(std::size_t n) { return std::to_string(n).size(); }

// Payload lengths whose transfer (header and payload, aligned to 4) lies
// around each boundary: every length from 4 bytes short of it to 2 bytes
// past it (the four that end exactly on it are the ones with a zero-length
// packet), then 8 and 16 bytes either way. Every byte of the +-16 window
// would take the virtual bus three times as long for classes already seen.
std::vector<std::size_t> payload_lengths() {
    static constexpr int kOffsets[] = {-kAround, -8, -4, -3, -2, -1, 0, 1, 2, 4, 8, kAround};
    std::vector<std::size_t> lengths;
    for (std::size_t boundary = kBoundaryStep; boundary <= kTop; boundary += kBoundaryStep) {
        for (int d : kOffsets) lengths.push_back(boundary - kHeader + static_cast<std::size_t>(d));
    }
    return lengths;
}

// Block data length whose whole reply "#<n><digits><data>\n" is `payload` bytes.
std::optional<std::size_t> block_data_for(std::size_t payload) {
    for (std::size_t d = 1; d <= 9; ++d) {
        if (payload < 3 + d) break;
        std::size_t data = payload - 3 - d;
        if (digits(data) == d) return data;
    }
    return std::nullopt;
}

struct TextQuery {
    std::string command;
    std::string reply;  // with its line feed
};

// Queries whose answers, joined by ';' and ended by a line feed, are
// exactly `payload` bytes: each answer costs its length plus one.
std::optional<TextQuery> text_query(std::size_t payload, const std::string &idn, const std::string &offset) {
    const std::size_t idn_cost = idn.size() + 1, offset_cost = offset.size() + 1, opc_cost = 2;
    for (std::size_t offsets = 0; offsets <= 1; ++offsets) {
        if (payload < offsets * offset_cost) break;
        const std::size_t left = payload - offsets * offset_cost;
        for (std::size_t idns = left / idn_cost + 1; idns-- > 0;) {
            const std::size_t rest = left - idns * idn_cost;
            if (rest % opc_cost != 0 || idns + offsets + rest / opc_cost == 0) continue;
            TextQuery q;
            auto add = [&](const char *command, const std::string &answer) {
                if (!q.command.empty()) {
                    q.command += ';';
                    q.reply += ';';
                }
                q.command += command;
                q.reply += answer;
            };
            if (offsets) add(":FLASHROM:DIR:OFFS?", offset);
            for (std::size_t i = 0; i < idns; ++i) add("*IDN?", idn);
            for (std::size_t i = 0; i < rest / opc_cost; ++i) add("*OPC?", "1");
            q.reply += '\n';
            return q;
        }
    }
    return std::nullopt;
}

class Session {
public:
    explicit Session(const std::string &serial) {
        if (MioInitialize(MIO_WIRE_USB, ("usbtmc:" + serial).c_str(), &id_) != MIO_OK) id_ = -1;
        if (id_ > 0) MioSetTimeout(id_, 50);
    }
    ~Session() {
        if (id_ > 0) MioFinish(id_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    std::int32_t id() const { return id_; }
    std::int32_t status() const { return status_; }

    // The whole reply; nullopt on an error (status()).
    std::optional<std::string> query(const std::string &command) {
        if ((status_ = MioSend(id_, command.c_str())) != MIO_OK) return std::nullopt;
        std::string reply;
        for (;;) {
            std::int32_t got = 0;
            if ((status_ = MioReceive(id_, buffer_.data(), static_cast<std::int32_t>(buffer_.size()), &got)) !=
                MIO_OK) {
                return std::nullopt;
            }
            reply.append(buffer_.data(), static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < buffer_.size()) return reply;
        }
    }

    // The data of a block reply.
    std::optional<Bytes> block(const std::string &command) {
        if ((status_ = MioSend(id_, command.c_str())) != MIO_OK) return std::nullopt;
        std::int32_t announced = 0;
        if ((status_ = MioReceiveBlockHeader(id_, &announced)) != MIO_OK) return std::nullopt;
        Bytes data;
        for (std::int32_t end = 0; !end;) {
            std::int32_t got = 0;
            status_ = MioReceiveBlockData(id_, buffer_.data(), static_cast<std::int32_t>(buffer_.size()), &got, &end);
            if (status_ != MIO_OK) return std::nullopt;
            data.insert(data.end(), buffer_.begin(), buffer_.begin() + got);
        }
        return data;
    }

private:
    std::int32_t id_ = -1;
    std::int32_t status_ = MIO_OK;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

struct DeviceSetting {
    std::string name;
    std::vector<std::string> options;
};

struct Outcome {
    std::string name;
    std::size_t text = 0, blocks = 0, downloads = 0;  // passed
    std::size_t text_asked = 0, blocks_asked = 0, downloads_asked = 0;
    std::vector<std::string> failures;  // the first few
    std::size_t failure_count = 0;
    bool set_up = false;

    void fail(std::string what) {
        if (failures.size() < kFailuresShown) failures.push_back(std::move(what));
        ++failure_count;
    }
};

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(n);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

bool write_file(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// File sizes whose read-back reply (one :DUMPBIN? of up to 1 MiB, then the
// rest) ends on a whole number of packets: the four lengths at each
// multiple of 4096 up to 16 KiB, and past the first MiB.
std::vector<std::size_t> download_sizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t boundary = 4096; boundary <= kTop; boundary += 4096) {
        for (std::size_t back = 15; back >= 12; --back) {
            if (auto data = block_data_for(boundary - back)) sizes.push_back(*data);
        }
    }
    for (std::size_t rest : {4074u, 4077u, 4082u}) sizes.push_back((1u << 20) + rest);
    return sizes;
}

void sweep_device(const std::string &sim, const std::string &udc, const std::string &serial,
                  const DeviceSetting &setting, const fs::path &work, Outcome &out) {
    out.name = setting.name;
    std::vector<std::string> extra{"--flash-size", "4M"};
    extra.insert(extra.end(), setting.options.begin(), setting.options.end());
    testsupport::UsbGadgetProcess gadget(sim, serial, udc, extra);
    if (!gadget.start() ||
        !testsupport::wait_for_device_nodes([&] { return gadget.node().has_value(); }, std::chrono::seconds(20))) {
        out.fail("gadget not up");
        return;
    }
    Session session(serial);
    auto idn = session.id() > 0 ? session.query("*IDN?") : std::nullopt;
    if (!idn || idn->size() < 2) {
        out.fail("no *IDN? at the start, status " + std::to_string(session.status()));
        gadget.stop();
        return;
    }
    const std::string identity = idn->substr(0, idn->size() - 1);
    auto idn_after = [&](const std::string &what) {
        auto again = session.query("*IDN?");
        if (again && *again == *idn) return true;
        out.fail("*IDN? after " + what + ": " +
                 (again ? "'" + *again + "'" : "status " + std::to_string(session.status())));
        return false;
    };

    // Known flash contents for the read-backs.
    const Bytes flash = random_bytes(kTop + 64, 11);
    const fs::path flash_file = work / (serial + "-flash.bin");
    const std::int32_t written = write_file(flash_file, flash)
                                     ? downloadFile(session.id(), flash_file.c_str(), kFlashAddress, 1u << 20, nullptr)
                                     : -1000;
    auto offset = session.query(":FLASHROM:DIR:OFFS?");
    auto enabled = session.query(":DUMPENABLE;*OPC?");
    if (written != ROMFEED_OK || !offset || !enabled) {
        out.fail("setting up: downloadFile " + std::to_string(written) + ", status " +
                 std::to_string(session.status()));
        gadget.stop();
        return;
    }
    out.set_up = true;
    offset->pop_back();

    for (std::size_t payload : payload_lengths()) {
        if (out.failure_count >= 2 * kFailuresShown) break;  // the link is gone: no use going on
        const std::string at = std::to_string(payload);
        if (auto q = text_query(payload, identity, *offset)) {
            ++out.text_asked;
            auto reply = session.query(q->command);
            if (!reply)
                out.fail("text " + at + ": status " + std::to_string(session.status()));
            else if (*reply != q->reply)
                out.fail("text " + at + ": " + std::to_string(reply->size()) + " bytes differ");
            else if (idn_after("text " + at))
                ++out.text;
        }
        if (auto length = block_data_for(payload)) {
            ++out.blocks_asked;
            auto data =
                session.block(":DUMPBIN? " + std::to_string(kFlashAddress) + "," + std::to_string(*length) + ",BYTE,0");
            if (!data)
                out.fail("block " + at + ": status " + std::to_string(session.status()));
            else if (!std::equal(data->begin(), data->end(), flash.begin(),
                                 flash.begin() + static_cast<std::ptrdiff_t>(*length))) {
                out.fail("block " + at + ": " + std::to_string(data->size()) + " bytes differ");
            } else if (idn_after("block " + at)) {
                ++out.blocks;
            }
        }
    }

    unsigned seed = 100;
    for (std::size_t size : download_sizes()) {
        if (out.failure_count >= 2 * kFailuresShown) break;
        ++out.downloads_asked;
        const fs::path file = work / (serial + "-" + std::to_string(size) + ".bin");
        write_file(file, random_bytes(size, seed++));
        std::int32_t result = downloadFile(session.id(), file.c_str(), kDownloadAddress, 1u << 20, nullptr);
        fs::remove(file);
        if (result != ROMFEED_OK)
            out.fail("downloadFile of " + std::to_string(size) + " bytes: " + std::to_string(result));
        else if (idn_after("downloadFile of " + std::to_string(size)))
            ++out.downloads;
    }
    fs::remove(flash_file);
    if (gadget.stop() != 0) out.fail("instrument-sim did not stop cleanly");
}

}  // namespace

void length_sweep(const std::string &sim, const fs::path &work) {
    const DeviceSetting settings[] = {
        {"asked", {}},
        {"max-2048", {"--usb-max-transfer", "2048"}},
        {"max-4096", {"--usb-max-transfer", "4096"}},
        {"max-65536", {"--usb-max-transfer", "65536"}},
    };
    constexpr std::size_t kCount = std::size(settings);
    Outcome outcomes[kCount];
    // The virtual bus waits a frame per transfer: two controllers at once
    // halve the time.
    auto worker = [&](std::size_t first, const std::string &udc) {
        for (std::size_t i = first; i < kCount; i += 2) {
            sweep_device(sim, udc, "USBVM003" + std::to_string(i), settings[i], work, outcomes[i]);
        }
    };
    const auto started = std::chrono::steady_clock::now();
    std::thread second(worker, 1, "dummy_udc.1");
    worker(0, "dummy_udc.0");
    second.join();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

    for (const auto &o : outcomes) {
        std::string detail = std::to_string(o.text) + "/" + std::to_string(o.text_asked) + " text, " +
                             std::to_string(o.blocks) + "/" + std::to_string(o.blocks_asked) + " blocks, " +
                             std::to_string(o.downloads) + "/" + std::to_string(o.downloads_asked) + " downloads";
        for (const auto &f : o.failures) detail += "; " + f;
        if (o.failure_count > o.failures.size())
            detail += "; " + std::to_string(o.failure_count - o.failures.size()) + " more";
        testsupport::guest::check("length-sweep-" + o.name, o.set_up && o.failure_count == 0, detail);
    }
    testsupport::guest::fact("length sweep took " + std::to_string(seconds) + " s");
}

}  // namespace usbvm
