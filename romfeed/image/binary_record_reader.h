// CMHex: reads binary S-records from an open image file through a read-ahead
// buffer of 1 MiB (less for a file smaller than that, down to 64 KiB), one
// read call per refill. A record that lies whole in
// the read-ahead is used where it lies; one that straddles a refill is put
// together in the record buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "romfeed/image/image_file.h"
#include "romfeed/image/record_reader.h"

namespace romfeed::image {

class CMHex final : public CMSOpe {
public:
    static constexpr std::size_t kReadAheadSize = 0x100000;
    static constexpr std::size_t kMinReadAhead = 0x10000;

    // The file stays the caller's; it must outlive the reader.
    explicit CMHex(ImageFile &stream);

    void Reset() override;
    bool ChecksumError() const override;  // inline below
    bool ReadRecord() override;           // inline below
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
    int DataLength(std::size_t addressWidth) const
    {
        return static_cast<int>(RecordLength()) - static_cast<int>(addressWidth) - 1;
    }
    std::span<const std::uint8_t> Data(std::size_t addressWidth) const
    {
        const int length = DataLength(addressWidth);
        return length < 0 ? std::span<const std::uint8_t>{}
                          : record_.subspan(2 + addressWidth, static_cast<std::size_t>(length));
    }

    // Copies `count` bytes from the read-ahead into `out`, refilling as
    // needed; returns how many it could copy.
    std::size_t Take(std::uint8_t *out, std::size_t count);
    bool Refill();
    bool ReadAcrossRefill();
    bool Count();

    ImageFile &stream_;
    std::size_t readAheadSize_;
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

// The loader calls these for every record; they live here so that a caller
// that knows it has a CMHex gets them inlined.
inline bool CMHex::ReadRecord()
{
    if (available_ >= 2) {
        const std::uint8_t *start = readBuffer_.get() + readPosition_;
        const std::size_t size = 2u + start[1];
        if (size <= available_) {
            record_ = {start, size};
            readPosition_ += size;
            available_ -= size;
            return Count();
        }
    }
    return ReadAcrossRefill();
}

inline bool CMHex::ChecksumError() const
{
    // The count byte and everything after it, checksum included. Every data
    // record passes through here twice per load, so the sum is wide: sixteen
    // bytes at a time where SSE2 is there (psadbw against zero adds them into
    // two 64-bit lanes), then eight at a time in 16-bit lanes: a record has at
    // most 32 words, so no lane can overflow, and neither can the sum of the
    // lanes.
    constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    constexpr std::uint64_t kLowHalves = 0x0000FFFF0000FFFFull;
    const std::uint8_t *p = record_.data() + 1;
    std::size_t left = record_.empty() ? 0 : record_.size() - 1;
    std::uint32_t tail = 0;
#if defined(__SSE2__)
    {
        const __m128i zero = _mm_setzero_si128();
        __m128i sums = zero;
        for (; left >= 16; p += 16, left -= 16) {
            sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), zero));
        }
        tail += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
                static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    std::uint64_t lanes = 0;
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    }
    if (left & 4) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
        p += 4;
    }
    if (left & 2) {
        tail += p[0] + p[1];
        p += 2;
    }
    if (left & 1) {
        tail += p[0];
    }
    lanes = (lanes & kLowHalves) + ((lanes >> 16) & kLowHalves);
    const auto sum = static_cast<std::uint32_t>(lanes + (lanes >> 32)) + tail;
    return (sum & 0xFFu) != 0xFFu;
}

inline std::uint32_t CMHex::Field(std::size_t offset, std::size_t width) const
{
    std::uint32_t value = 0;
    if (offset + width <= record_.size()) {
        for (std::size_t i = 0; i < width; ++i) {
            value = (value << 8) | record_[offset + i];
        }
        return value;
    }
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | Byte(offset + i);
    }
    return value;
}

}  // namespace romfeed::image
