// Where a whole update stands, from 0 to 1, out of the download library's
// progress stream. The library's own values are integer shares of 570 points
// per file and give 0 per block beyond 300 blocks; this counts the blocks and
// the read-back chunks itself, from the file's length and the write size.
#pragma once

#include <cstdint>

namespace wizard {

class JobProgress {
public:
    // files: how many files the job sends (at least 1 is assumed).
    explicit JobProgress(std::int32_t files);

    // A file begins: length is the number of bytes that will be written
    // (the image extent for a boot image, the file size otherwise).
    void BeginFile(std::uint64_t length, std::uint32_t writeSize);

    // One message of the stream (code 1 to 5); returns the job's fraction.
    double OnProgress(std::uint32_t code);

    // The file has ended (successfully or not): later files start after it.
    void EndFile();

    double Fraction() const { return m_fraction; }

private:
    void Advance(double filePoints);

    std::int32_t m_files;
    std::int32_t m_filesDone = 0;
    std::uint64_t m_blocks = 1;
    std::uint64_t m_chunks = 1;
    std::uint64_t m_blocksSeen = 0;
    std::uint64_t m_chunksSeen = 0;
    double m_filePoints = 0.0;
    double m_fraction = 0.0;
};

// The number of bytes downloadFile writes for a binary S-record image file:
// the highest end address of its data records, at most the 1 MiB image; the
// whole image when the file cannot be read or holds no data record.
std::uint64_t ImageExtentOfFile(const char *path);

// The size of a regular file; 0 when it cannot be looked at.
std::uint64_t SizeOfFile(const char *path);

}  // namespace wizard
