/*
 * Turns the messages of a download into a fraction of the whole job and into byte counts. For each
 * file the caller starts with BeginFile, passes on the messages through OnProgress and
 * OnBlockSent, and closes with EndFile. Every file has the same share of the job, whatever its
 * size. All movement of the fraction goes through Advance, which never lowers it. Two further
 * functions measure files on disk, one of them by walking through S-records.
 */
#include "flow/job_progress.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/regular_file.h"
#include "romfeed/romfeed.h"

namespace flow {

namespace {

// The library's points of one file: preparation, reading, writing, the
// read-back and the comparison.
constexpr double kPreparePoints = 50;
constexpr double kReadFilePoints = 50;
constexpr double kWritePoints = 300;
constexpr double kReadBackPoints = 120;
constexpr double kVerifyPoints = 50;
constexpr double kFilePoints = kPreparePoints + kReadFilePoints + kWritePoints + kReadBackPoints + kVerifyPoints;

constexpr std::uint64_t kImageSize = 0x100000;  // the image buffer of a boot file
constexpr std::uint64_t kReadChunk = 1048576;   // bytes per read-back receive

// Bytes of a file one after the other, read in pieces.
class ByteReader {
public:
    explicit ByteReader(platform::RegularFile &file) : m_file(file) {}

    // The next byte, -1 at the end or on an error.
    int Next()
    {
        if (m_at == m_filled) {
            const std::ptrdiff_t got = m_file.Read(m_buffer);
            if (got <= 0) {
                return -1;
            }
            m_filled = static_cast<std::size_t>(got);
            m_at = 0;
        }
        // Bytes are returned as 0 to 255, so -1 cannot be mistaken for data.
        return m_buffer[m_at++];
    }

private:
    platform::RegularFile &m_file;
    std::array<std::uint8_t, 65536> m_buffer{};
    std::size_t m_filled = 0;
    std::size_t m_at = 0;
};

}  // namespace

// Advance divides by this count, so it must not be 0.
JobProgress::JobProgress(std::int32_t files) : m_files(std::max(files, 1)) {}

void JobProgress::BeginFile(std::uint64_t length, std::uint32_t writeSize, ProgressStream stream)
{
    m_stream = stream;
    m_length = length;
    m_writeSize = writeSize;
    m_written = 0;
    m_verified = 0;
    m_readingBack = false;
    // The division rounds up: 1000 bytes in writes of 512 make 2 blocks. The minimum of 1 keeps
    // the later divisions valid for an empty file, and a write size of 0 means one block for
    // everything.
    m_blocks = writeSize == 0 ? 1 : std::max<std::uint64_t>(1, (length + writeSize - 1) / writeSize);
    m_chunks = std::max<std::uint64_t>(1, (length + kReadChunk - 1) / kReadChunk);
    m_blocksSeen = 0;
    m_chunksSeen = 0;
    m_filePoints = 0.0;
}

double JobProgress::OnProgress(std::uint32_t code)
{
    const bool storage = m_stream == ProgressStream::Storage;
    switch (code) {
    case PROGRESS_PREPARE:
        Advance(kPreparePoints);
        break;
    case PROGRESS_FILE_READ:
        Advance(kPreparePoints + kReadFilePoints);
        break;
    case PROGRESS_WRITE:
        // The storage stream's PROGRESS_WRITE tells the local file was read.
        if (!storage) {
            // Messages beyond the expected number of blocks change nothing. With 1000 bytes in
            // writes of 512, the first message gives 512 bytes and 250 points, the second 1000
            // bytes and 400 points.
            m_blocksSeen = std::min(m_blocksSeen + 1, m_blocks);
            m_written = m_writeSize == 0 ? m_length : std::min(m_length, m_blocksSeen * m_writeSize);
            Advance(kPreparePoints + kReadFilePoints +
                    kWritePoints * static_cast<double>(m_blocksSeen) / static_cast<double>(m_blocks));
        }
        break;
    case PROGRESS_READ:
        // Before its read-back, the storage stream's PROGRESS_READ tells
        // the storage name was set.
        if (!storage || m_readingBack) {
            CountChunk();
        }
        break;
    case PROGRESS_READ_REQUESTED:
        m_readingBack = true;
        break;
    case PROGRESS_STORED:
        OnBlockSent(1.0);
        break;
    case PROGRESS_VERIFY:
        // The storage stream's records before its read-back tell the
        // writing: they come through OnBlockSent.
        if (!storage || m_readingBack) {
            m_verified = m_length;
            Advance(kFilePoints);
        }
        break;
    default:
        break;
    }
    return m_fraction;
}

double JobProgress::OnBlockSent(double blockFraction)
{
    const double share = std::clamp(blockFraction, 0.0, 1.0);
    // A share that is repeated or smaller than an earlier one does not take written bytes back.
    m_written = std::max(m_written, static_cast<std::uint64_t>(share * static_cast<double>(m_length)));
    Advance(kPreparePoints + kReadFilePoints + kWritePoints * share);
    return m_fraction;
}

void JobProgress::CountChunk()
{
    m_readingBack = true;
    m_chunksSeen = std::min(m_chunksSeen + 1, m_chunks);
    // For a length of 1.5 MiB there are 2 chunks: the first gives 1 MiB and 460 points, the second
    // the full length and 520 points. The last 50 points are left for PROGRESS_VERIFY.
    m_verified = std::min(m_length, m_chunksSeen * kReadChunk);
    Advance(kPreparePoints + kReadFilePoints + kWritePoints +
            kReadBackPoints * static_cast<double>(m_chunksSeen) / static_cast<double>(m_chunks));
}

void JobProgress::EndFile()
{
    // The current counts move into the totals before they are cleared, so Written() and Verified()
    // do not change here. The fraction is not touched either: after a file that stopped early it
    // jumps ahead only with the next file's first step.
    m_writtenBefore += m_written;
    m_verifiedBefore += m_verified;
    m_written = 0;
    m_verified = 0;
    m_readingBack = false;
    m_filesDone = std::min(m_filesDone + 1, m_files);
    m_filePoints = 0.0;
}

void JobProgress::Advance(double filePoints)
{
    m_filePoints = std::max(m_filePoints, filePoints);
    // With 2 files, one of them done and the second at 285 of 570 points, this gives (1 + 0.5) / 2
    // = 0.75.
    const double job = (static_cast<double>(m_filesDone) + m_filePoints / kFilePoints) / m_files;
    m_fraction = std::clamp(std::max(m_fraction, job), 0.0, 1.0);
}

std::uint64_t SizeOfFile(const char *path)
{
    if (path == nullptr) {
        return 0;
    }
    const platform::RegularFile file(path);
    return file.is_open() ? file.size() : 0;
}

std::uint64_t ImageExtentOfFile(const char *path)
{
    // Binary S-records: a type byte (0 to 9), a count byte, then count bytes
    // of address, data and checksum. Types 1, 2 and 3 carry data at a 16-,
    // 24- or 32-bit address.
    if (path == nullptr) {
        return kImageSize;
    }
    platform::RegularFile file(path);
    if (!file.is_open()) {
        return kImageSize;
    }
    ByteReader bytes(file);
    std::uint64_t extent = 0;
    std::vector<unsigned char> record;
    for (;;) {
        const int type = bytes.Next();
        const int count = type < 0 ? -1 : bytes.Next();
        // The end of the file and an unknown type both stop the walk; the extent found up to then
        // still counts.
        if (count < 0 || type > 9) {
            break;
        }
        record.resize(static_cast<std::size_t>(count));
        bool whole = true;
        for (unsigned char &byte : record) {
            const int next = bytes.Next();
            if (next < 0) {
                whole = false;
                break;
            }
            byte = static_cast<unsigned char>(next);
        }
        if (!whole) {
            break;
        }
        if (type < 1 || type > 3) {
            continue;
        }
        // The address takes 2, 3 or 4 bytes for types 1, 2 and 3. A record too short for its
        // address and the checksum ends the walk.
        const std::size_t width = static_cast<std::size_t>(type) + 1;
        if (record.size() < width + 1) {
            break;
        }
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < width; ++i) {
            address = (address << 8) | record[i];
        }
        // What remains after address and checksum is data. A type 1 record with count 19 at
        // address 0x0100 holds 19 - 2 - 1 = 16 bytes and ends at 0x0110. Taking the highest end
        // means records may come in any order, and gaps between them are included.
        extent = std::max<std::uint64_t>(extent, address + (record.size() - width - 1));
    }
    return extent == 0 ? kImageSize : std::min(extent, kImageSize);
}

}  // namespace flow
