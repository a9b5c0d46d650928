// Where a whole update or export stands, from 0 to 1, and how many bytes it
// has written and read back, out of the download library's progress stream.
// The library's own values are integer shares of 570 points per file and
// give 0 per block beyond 300 blocks; this counts the blocks and the
// read-back chunks itself, from the file's length and the write size.
#pragma once

#include <cstdint>

namespace flow {

// Which stream a file's progress comes in: downloadFile's, or that of the
// storage exports (downloadFileEx, downloadFPGAFile), whose writing is told
// in pieces of the block (OnBlockSent) and whose read-back follows
// PROGRESS_READ_REQUESTED.
enum class ProgressStream { Flash, Storage };

class JobProgress {
public:
    // files: how many files the job sends (at least 1 is assumed).
    explicit JobProgress(std::int32_t files);

    // A file begins: length is the number of bytes that will be written
    // (the image extent for a boot image, the file size otherwise).
    void BeginFile(std::uint64_t length, std::uint32_t writeSize, ProgressStream stream = ProgressStream::Flash);

    // One message of the stream (code 1 to 7); returns the job's fraction.
    double OnProgress(std::uint32_t code);

    // Storage stream: the share of the block sent so far (a
    // TransferProgressRecord's fraction, 1 for its last record).
    double OnBlockSent(double blockFraction);

    // The file has ended (successfully or not): later files start after it.
    void EndFile();

    double Fraction() const { return m_fraction; }

    // Bytes of the job written to the instrument so far, and read back from
    // it so far (the file being sent included).
    std::uint64_t Written() const { return m_writtenBefore + m_written; }
    std::uint64_t Verified() const { return m_verifiedBefore + m_verified; }

    // The read-back of the current file has begun (for the storage stream,
    // PROGRESS_READ_REQUESTED has come).
    bool ReadingBack() const { return m_readingBack; }

private:
    void Advance(double filePoints);
    void CountChunk();

    std::int32_t m_files;
    std::int32_t m_filesDone = 0;
    ProgressStream m_stream = ProgressStream::Flash;
    std::uint64_t m_length = 0;
    std::uint64_t m_writeSize = 0;
    std::uint64_t m_written = 0;
    std::uint64_t m_verified = 0;
    std::uint64_t m_writtenBefore = 0;
    std::uint64_t m_verifiedBefore = 0;
    bool m_readingBack = false;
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

}  // namespace flow
