/*
 * Prepares the files, instrument and link that the download benchmarks share, and provides the
 * bare-link transfer they are measured against. Workload's constructor reads the chosen transport,
 * so UseTransport has to run before a Workload is built. It then writes the sample data both raw
 * and as records, starts a simulated instrument and opens the link whose id LinkTransfer takes.
 * LinkTransfer writes a block to the instrument and dumps the same range back, checking the
 * instrument's status between steps.
 */
#include "download_workload.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "link/meterio.h"
#include "tests/support/sample_bytes.h"

namespace bench_download {
namespace {

void WriteFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Stream errors stick, so this one test also catches a failed open.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// 1 MiB of data in type-3 records of 248 bytes, a count and a start record.
std::vector<std::uint8_t> ImageRecords(const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> out;
    const auto record = [&out](std::uint8_t type, std::uint32_t address, int width, const std::uint8_t *bytes,
                               std::size_t n) {
        const std::size_t start = out.size();
        out.push_back(type);
        // The count covers address, data and checksum: 4 + 248 + 1 = 253 for a full record, which
        // still fits in one byte.
        out.push_back(static_cast<std::uint8_t>(width + n + 1));
        for (int i = width - 1; i >= 0; --i) {
            // The address goes out high byte first: 0x100 at width 4 becomes 00 00 01 00.
            out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        }
        out.insert(out.end(), bytes, bytes + n);
        unsigned sum = 0;
        // The sum starts at the count byte, leaving out the type. For the closing type-7 record,
        // 05 00 00 01 00 adds up to 6, so the checksum is 0xF9.
        for (std::size_t i = start + 1; i < out.size(); ++i) {
            sum += out[i];
        }
        out.push_back(static_cast<std::uint8_t>(0xFF - (sum & 0xFF)));
    };
    std::uint32_t records = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += 248) {
        const std::size_t n = std::min<std::size_t>(248, data.size() - offset);
        record(3, static_cast<std::uint32_t>(offset), 4, data.data() + offset, n);
        ++records;
    }
    // This record carries the number of data records in its address field: 1 MiB gives 4228 full
    // ones and one of 32 bytes, so 4229.
    record(5, records, 4, nullptr, 0);
    record(7, 0x100, 4, nullptr, 0);
    return out;
}

bool StatusOk(std::int32_t id)
{
    char reply[512] = {};
    std::int32_t length = 0;
    // Asking for at most 511 bytes leaves the last zeroed byte as the terminator atoi needs.
    return MioSend(id, "STATUS:ERROR?") == MIO_OK && MioReceive(id, reply, 511, &length) == MIO_OK &&
           std::atoi(reply) == 0;
}

std::string &ChosenTransport()
{
    // Being local to the function, the string is initialised on first use, whatever the order of
    // static initialisation across source files.
    static std::string transport = "sim";
    return transport;
}

}  // namespace

void UseTransport(const std::string &transport)
{
    ChosenTransport() = transport;
}

const std::string &Transport()
{
    return ChosenTransport();
}

Workload::Workload()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-download-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    raw_ = dir_ / "firmware.bin";
    image_ = dir_ / "boot.img";
    rawBytes_ = testsupport::SampleBytes(kRawSize, 1);
    imageBytes_ = testsupport::SampleBytes(kImageSize, 2);
    WriteFile(raw_, rawBytes_);
    WriteFile(image_, ImageRecords(imageBytes_));
    const std::vector<std::string> options{"--flash-size", "48M"};
    std::string address;
    std::int32_t wire = MIO_WIRE_USB;
    if (Transport() == "sim") {
        sim_ = std::make_unique<testsupport::SimInstrument>(options, "BENCHDL01");
        address = sim_->address();
    } else {
        auto lan = std::make_unique<testsupport::LanInstrument>("127.0.0.2", options, "BENCHDL01");
        address = lan->resource(Transport());
        ::setenv("METERIO_TRANSPORTS", Transport().c_str(), 1);
        ::setenv("METERIO_LAN_HOSTS", address.c_str(), 1);
        ::setenv("METERIO_LAN_LOCK_DIR", (dir_ / "locks").c_str(), 1);
        // sim_ takes ownership only after resource() has been called, since lan is empty once
        // moved from.
        sim_ = std::move(lan);
        wire = MIO_WIRE_LAN;
    }
    if (MioInitialize(wire, address.c_str(), &id_) != MIO_OK) {
        throw std::runtime_error("cannot open the simulated instrument at " + address);
    }
}

Workload::~Workload()
{
    // The link is closed while the simulator still exists; the folder goes last, and the
    // error_code overload keeps a failed removal from throwing out of the destructor.
    MioFinish(id_);
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Returns true when as many bytes came back as were sent; the contents are left in readBack and
// not compared here.
bool LinkTransfer(std::int32_t id, const std::vector<std::uint8_t> &data, std::uint32_t address,
                  std::vector<std::uint8_t> &readBack)
{
    const char *prepare =
        "*CLS;:COMMunicate:HEADer 0;:COMMunicate:VERBose 1;:STATus:QENable 1;:STATus:QMESsage 1;*SRE 0";
    if (MioSend(id, prepare) != MIO_OK || !StatusOk(id)) {
        return false;
    }
    char command[256];
    std::snprintf(command, sizeof command, ":FLASHROM:DIRECTWRITE:OFFSET #H%08X", address);
    MioSetTimeout(id, 100);
    if (MioSend(id, command) != MIO_OK || !StatusOk(id)) {
        return false;
    }
    const std::string digits = std::to_string(data.size());
    // The block header gives the number of digits, then the length: 1048576 bytes are announced as
    // "#71048576".
    const std::string header = ":FLASHROM:DIRECTWRITE:EXECUTE #" + std::to_string(digits.size()) + digits;
    // The header joins the first data bytes in one piece, as the engine does.
    std::vector<std::uint8_t> first(header.begin(), header.end());
    // The header counts towards the 131072-byte piece. For 1 MiB it is 39 bytes long, so 131033
    // data bytes go first, followed by seven full pieces and a last one of 39.
    const std::size_t firstData = std::min<std::size_t>(131072 - header.size(), data.size());
    first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(firstData));
    MioSetTimeout(id, 600);
    // The final argument of MioSendOnly is 1 just for the piece that completes the data, which is
    // this one when everything fits.
    const bool only = firstData == data.size();
    if (MioSendOnly(id, first.data(), static_cast<std::int32_t>(first.size()), only ? 1 : 0) != MIO_OK) {
        return false;
    }
    for (std::size_t sent = firstData; sent < data.size();) {
        const std::size_t n = std::min<std::size_t>(131072, data.size() - sent);
        const bool last = sent + n == data.size();
        if (MioSendOnly(id, data.data() + sent, static_cast<std::int32_t>(n), last ? 1 : 0) != MIO_OK) {
            return false;
        }
        sent += n;
    }
    if (!StatusOk(id) || MioSend(id, ":DUMPENABLE") != MIO_OK || !StatusOk(id)) {
        return false;
    }
    std::snprintf(command, sizeof command, ":DUMPBIN? #H%08X,%zu,BYTE,0", address, data.size());
    std::int32_t announced = 0;
    if (MioSend(id, command) != MIO_OK || MioReceiveBlockHeader(id, &announced) != MIO_OK ||
        static_cast<std::size_t>(announced) != data.size()) {
        return false;
    }
    // The spare byte keeps the request above zero if all data has arrived but end is not yet set;
    // should a surplus byte fill it, the final length comparison fails.
    readBack.resize(data.size() + 1);
    std::size_t received = 0;
    for (std::int32_t end = 0; end == 0;) {
        std::int32_t got = 0;
        const std::size_t ask = std::min<std::size_t>(1048576, readBack.size() - received);
        if (MioReceiveBlockData(id, readBack.data() + received, static_cast<std::int32_t>(ask), &got, &end) != MIO_OK) {
            return false;
        }
        received += static_cast<std::size_t>(got);
    }
    return received == data.size();
}

}  // namespace bench_download
