// CMHex: reads binary S-records from an open image file through a 1 MiB
// read-ahead buffer, one read call per refill. A record that lies whole in
// the read-ahead is used where it lies; one that straddles a refill is put
// together in the record buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "romfeed/image/image_file.h"
#include "romfeed/image/record_reader.h"

namespace romfeed::image {

class CMHex final : public CMSOpe {
public:
    static constexpr std::size_t kReadAheadSize = 0x100000;

    // The file stays the caller's; it must outlive the reader.
    explicit CMHex(ImageFile &stream);

    void Reset() override;
    bool ChecksumError() const override;
    bool ReadRecord() override;
    bool CountMatches() const override { return countValue_ == dataRecords_; }
    bool HasStartAddress() const override { return startAddress_ != 0; }
    std::uint8_t RecordType() const override { return Byte(0); }
    std::uint32_t DataRecordCount() const override { return dataRecords_; }
    std::int64_t ByteTotal() const override { return byteTotal_; }

    std::uint32_t S0Address() const override { return Field(2, 2); }
    std::span<const std::uint8_t> S0Data() const override { return Data(2); }
    int S0DataLength() const override { return DataLength(2); }
    std::uint32_t S1Address() const override { return Field(2, 2); }
    std::span<const std::uint8_t> S1Data() const override { return Data(2); }
    int S1DataLength() const override { return DataLength(2); }
    std::uint32_t S2Address() const override { return Field(2, 3); }
    std::span<const std::uint8_t> S2Data() const override { return Data(3); }
    int S2DataLength() const override { return DataLength(3); }
    std::uint32_t S3Address() const override { return Field(2, 4); }
    std::span<const std::uint8_t> S3Data() const override { return Data(4); }
    int S3DataLength() const override { return DataLength(4); }
    std::uint32_t S5Count() const override;
    std::uint32_t S7StartAddress() const override { return Field(2, 4); }
    std::uint32_t S8StartAddress() const override { return Field(2, 3); }
    std::uint32_t S9StartAddress() const override { return Field(2, 2); }

    std::uint8_t RecordLength() const override { return Byte(1); }
    ReadStop StopReason() const override { return stop_; }

private:
    // Byte i of the record, 0 past its end.
    std::uint8_t Byte(std::size_t i) const { return i < record_.size() ? record_[i] : 0; }
    std::uint32_t Field(std::size_t offset, std::size_t width) const;
    int DataLength(std::size_t addressWidth) const;
    std::span<const std::uint8_t> Data(std::size_t addressWidth) const;

    // Copies `count` bytes from the read-ahead into `out`, refilling as
    // needed; returns how many it could copy.
    std::size_t Take(std::uint8_t *out, std::size_t count);
    bool Refill();
    bool Count();

    ImageFile &stream_;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::size_t available_ = 0;
    std::size_t readPosition_ = 0;
    std::array<std::uint8_t, 2 + 255> assembly_{};
    std::span<const std::uint8_t> record_;
    std::uint32_t countValue_ = 0;
    std::uint32_t dataRecords_ = 0;
    std::int64_t byteTotal_ = 0;
    std::uint32_t startAddress_ = 0;
    ReadStop stop_ = ReadStop::None;
    bool readFailed_ = false;
};

}  // namespace romfeed::image
