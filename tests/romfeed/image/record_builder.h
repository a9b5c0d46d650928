// Hand-built binary S-records and a private temporary folder for the image
// reader tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace romfeed::image::test {

using Bytes = std::vector<std::uint8_t>;

// Emits the top byte first by shifting down in steps of 8: 0x021000 at width 3 gives 02 10 00.
// Width must be at most 4, and higher bytes that do not fit are dropped, so 0x12345 at width 2
// becomes 23 45.
inline Bytes BigEndian(std::uint32_t value, int width)
{
    Bytes out;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// `part` must not be `out` itself, because the insertion may move the storage being read.
inline void Append(Bytes &out, const Bytes &part)
{
    out.insert(out.end(), part.begin(), part.end());
}

// A record with the right count and checksum around `body` (address and data).
inline Bytes Record(std::uint8_t type, const Bytes &body)
{
    // The count covers the body and the checksum byte, so a body may hold at most 254 bytes.
    const auto count = static_cast<std::uint8_t>(body.size() + 1);
    std::uint8_t sum = count;
    for (std::uint8_t b : body) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    Bytes out{type, count};
    out.insert(out.end(), body.begin(), body.end());
    // One's complement of the low byte of the sum over count and body. For S1(0x1000, {0xAA}),
    // 04+10+00+AA = BE, so the checksum is 41.
    out.push_back(static_cast<std::uint8_t>(0xFF - sum));
    return out;
}

inline Bytes S0(std::string_view text)
{
    return Record(0, Join({BigEndian(0, 2), Bytes(text.begin(), text.end())}));
}
inline Bytes S1(std::uint32_t address, const Bytes &data)
{
    return Record(1, Join({BigEndian(address, 2), data}));
}
inline Bytes S2(std::uint32_t address, const Bytes &data)
{
    return Record(2, Join({BigEndian(address, 3), data}));
}
inline Bytes S3(std::uint32_t address, const Bytes &data)
{
    return Record(3, Join({BigEndian(address, 4), data}));
}
// The count sits in the address field and no data follows; `width` sets that field's size without
// changing the type.
inline Bytes S5(std::uint32_t count, int width = 2)
{
    return Record(5, BigEndian(count, width));
}
inline Bytes S7(std::uint32_t start)
{
    return Record(7, BigEndian(start, 4));
}
inline Bytes S8(std::uint32_t start)
{
    return Record(8, BigEndian(start, 3));
}
inline Bytes S9(std::uint32_t start)
{
    return Record(9, BigEndian(start, 2));
}

// Flips one bit of the last byte in its own copy, so count and length still agree and only the
// checksum is wrong.
inline Bytes BadChecksum(Bytes record)
{
    record.back() = static_cast<std::uint8_t>(record.back() ^ 0x01);
    return record;
}

// Cuts `drop` bytes off the end, leaving the count byte as it was; `drop` must not exceed the
// size.
inline Bytes Truncated(Bytes bytes, std::size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "image-test-XXXXXX").string();
        // mkdtemp writes the final name into `pattern`, so `path_` is set only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        // With an error code, remove_all reports filesystem errors without throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // Replaces a file of the same name; the stream closes on return, before the caller uses the
    // path.
    std::string Write(std::string_view name, const Bytes &bytes) const
    {
        const std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << file;
        return file.string();
    }

private:
    std::filesystem::path path_;
};

// Stream buffer iterators skip no whitespace, so bytes such as 0x20 and 0x0A survive. An
// unopenable file fails the test but still returns empty bytes.
inline Bytes ReadAll(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in.good()) << file;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace romfeed::image::test
