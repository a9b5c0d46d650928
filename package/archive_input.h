// A libarchive reader over a regular file's descriptor or over bytes in
// memory, that recognises tar archives (plain, or compressed with gzip, xz,
// zstd or bzip2) and takes anything else as raw data. The file is read with
// pread and skipped by moving an offset of our own, so the descriptor's
// offset is never moved and entries that are not read are never read at all.
#pragma once

#include <archive.h>

#include <cstdint>
#include <span>
#include <vector>

namespace package {

class ArchiveInput {
public:
    explicit ArchiveInput(int fd);
    explicit ArchiveInput(std::span<const unsigned char> bytes);
    ~ArchiveInput();
    ArchiveInput(const ArchiveInput &) = delete;
    ArchiveInput &operator=(const ArchiveInput &) = delete;

    // The reader (nullptr only without memory) and whether it could be
    // opened: an input that is empty or cannot be read is not, nor one whose
    // compressed data breaks off before the first header (libarchive
    // unpacks a whole block before it looks at the header).
    archive *reader() const { return reader_; }
    bool opened() const { return opened_; }

    // The input's size in bytes (a file's when it was opened).
    std::uint64_t size() const { return size_; }
    // The input has been read to its end.
    bool reachedEnd() const { return reachedEnd_; }
    // The errno of a failed read of the file, 0 when none failed.
    int readError() const { return readError_; }
    // The input is compressed, so offsets in the archive are not offsets in it.
    bool compressed() const;
    // The input begins with the signature of gzip, xz, zstd or bzip2 data.
    bool StartsAsCompressed() const;

private:
    void Open();
    static la_ssize_t Read(archive *reader, void *self, const void **buffer);
    static la_int64_t Skip(archive *reader, void *self, la_int64_t request);

    int fd_ = -1;
    std::span<const unsigned char> bytes_;
    std::vector<unsigned char> buffer_;  // the chunk read last from the file
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;  // of the next byte to hand over
    bool reachedEnd_ = false;
    int readError_ = 0;
    archive *reader_ = nullptr;
    bool opened_ = false;
};

}  // namespace package
