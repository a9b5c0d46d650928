/*
 * Feeds libarchive from a descriptor or a memory span through two callbacks. The constructors
 * record size_, then Open() sets up the reader and opens it, which already pulls input through
 * Read(). Read() and Skip() share offset_, while reachedEnd_ and readError_ keep how reading ended
 * for the caller to ask afterwards. Descriptor and span are borrowed, so they must stay valid
 * while the reader is used.
 */
#include "package/archive_input.h"

#include <archive.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace package {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

ArchiveInput::ArchiveInput(int fd) : fd_(fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Anything but a regular file leaves reader_ null and opened_ false, since Open() is not
        // reached.
        return;
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
    // Sized before Open(), because opening calls Read(), which fills this buffer; with no room,
    // pread would return 0 and look like the end.
    buffer_.resize(kChunk);
    Open();
}

ArchiveInput::ArchiveInput(std::span<const unsigned char> bytes) : bytes_(bytes), size_(bytes.size())
{
    Open();
}

ArchiveInput::~ArchiveInput()
{
    if (reader_ != nullptr) {
        archive_read_free(reader_);
    }
}

void ArchiveInput::Open()
{
    reader_ = archive_read_new();
    if (reader_ == nullptr) {
        return;
    }
    // Raw takes what no tar reader bids for; nothing else (zip, cpio, ISO
    // images...) is a package. Debian's libarchive unpacks all four itself,
    // without running a program.
    archive_read_support_format_tar(reader_);
    archive_read_support_format_raw(reader_);
    archive_read_support_filter_gzip(reader_);
    archive_read_support_filter_xz(reader_);
    archive_read_support_filter_zstd(reader_);
    archive_read_support_filter_bzip2(reader_);
    // The callbacks get this pointer back, so the object must stay at its address while the reader
    // lives.
    archive_read_set_callback_data(reader_, this);
    archive_read_set_read_callback(reader_, &ArchiveInput::Read);
    archive_read_set_skip_callback(reader_, &ArchiveInput::Skip);
    opened_ = archive_read_open1(reader_) == ARCHIVE_OK;
}

bool ArchiveInput::compressed() const
{
    // The count includes libarchive's own pass-through filter at the bottom: plain input gives 1,
    // gzip gives 2.
    return opened_ && archive_filter_count(reader_) > 1;
}

bool ArchiveInput::StartsAsCompressed() const
{
    std::array<unsigned char, 6> head{};
    std::size_t got = 0;
    if (fd_ < 0) {
        got = std::min(head.size(), bytes_.size());
        std::copy_n(bytes_.begin(), got, head.begin());
    } else {
        ssize_t n = 0;
        do {
            n = ::pread(fd_, head.data(), head.size(), 0);
        } while (n < 0 && errno == EINTR);
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const std::string_view start(reinterpret_cast<const char *>(head.data()), got);
    // The xz signature ends in a zero byte, so it needs an explicit length; its literal is split
    // because the 7 would otherwise be read as part of the hex escape.
    constexpr std::string_view kSignatures[] = {"\x1f\x8b", "BZh",
                                                std::string_view("\xfd"
                                                                 "7zXZ\0",
                                                                 6),
                                                "\x28\xb5\x2f\xfd"};
    return std::any_of(std::begin(kSignatures), std::end(kSignatures),
                       [&start](std::string_view signature) { return start.starts_with(signature); });
}

la_ssize_t ArchiveInput::Read(archive *reader, void *self, const void **buffer)
{
    auto &input = *static_cast<ArchiveInput *>(self);
    if (input.fd_ < 0) {
        const std::uint64_t left = input.size_ - std::min(input.offset_, input.size_);
        *buffer = input.bytes_.data() + (input.size_ - left);
        // The whole rest goes out in one piece; the next call finds left at 0, and only then is
        // reachedEnd_ set.
        input.offset_ = input.size_;
        input.reachedEnd_ = left == 0;
        return static_cast<la_ssize_t>(left);
    }
    ssize_t got = 0;
    do {
        got = ::pread(input.fd_, input.buffer_.data(), input.buffer_.size(), static_cast<off_t>(input.offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        input.readError_ = errno;
        archive_set_error(reader, errno, "the file cannot be read");
        return -1;
    }
    *buffer = input.buffer_.data();
    input.offset_ += static_cast<std::uint64_t>(got);
    input.reachedEnd_ = got == 0;
    return got;
}

la_int64_t ArchiveInput::Skip(archive *, void *self, la_int64_t request)
{
    // Never past the end: libarchive then reads what is missing, finds the
    // end, and says the archive is truncated.
    auto &input = *static_cast<ArchiveInput *>(self);
    // The min keeps the subtraction from wrapping if the file grew and offset_ passed size_. With
    // size_ 1000, offset_ 900 and a request of 512, 100 bytes are skipped.
    const std::uint64_t left = input.size_ - std::min(input.offset_, input.size_);
    const auto skipped = std::min(left, static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)));
    input.offset_ += skipped;
    return static_cast<la_int64_t>(skipped);
}

}  // namespace package
