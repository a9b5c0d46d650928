#include "package/package_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "package/archive_input.h"
#include "package/entry_names.h"
#include "package/version_line.h"

namespace package {

namespace {

constexpr std::int64_t kBlock = 512;

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string EntryAt(std::size_t number, std::int64_t offset)
{
    return "entry " + std::to_string(number) + " (at byte " + std::to_string(offset) + ")";
}

bool IsRegular(archive_entry *entry)
{
    return archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFREG;
}

// What an entry is when it is no regular file.
const char *KindOf(archive_entry *entry)
{
    if (archive_entry_hardlink(entry) != nullptr) {
        return "a hard link";
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFLNK:
        return "a symbolic link";
    case AE_IFCHR:
        return "a character device";
    case AE_IFBLK:
        return "a block device";
    case AE_IFDIR:
        return "a folder";
    case AE_IFIFO:
        return "a FIFO";
    default:
        return "an entry of another kind";
    }
}

std::string_view NameOf(archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) {
        // A name the locale cannot hold; only ASCII names matter here.
        name = archive_entry_pathname_utf8(entry);
    }
    return name != nullptr ? name : "";
}

class Walk {
public:
    explicit Walk(ArchiveInput &input) : input_(input), reader_(input.reader()) {}

    Contents Run()
    {
        if (reader_ == nullptr) {
            return {};
        }
        if (!input_.opened()) {
            // What compressed data holds cannot be told when it cannot be
            // unpacked; a broken compressed file is no file to send either.
            if (input_.readError() == 0 && !input_.StartsAsCompressed()) {
                return {};
            }
            return Damaged(
                Failure("the compressed package cannot be unpacked", "the compressed package cannot be unpacked"));
        }
        // The reader chose tar or raw when it opened; raw names itself with
        // its one entry, tar may fail before it names its variant.
        archive_entry *entry = nullptr;
        int status = archive_read_next_header(reader_, &entry);
        if (archive_format(reader_) == ARCHIVE_FORMAT_RAW) {
            return FromRawData();
        }
        if (status == ARCHIVE_EOF) {
            // A zero block first: nothing here is a package.
            return {};
        }
        contents_.isArchive = true;
        std::int64_t endOfEntries = 0;  // in the archive, after the last entry's data
        for (std::size_t number = 1;; ++number, status = archive_read_next_header(reader_, &entry)) {
            const std::int64_t at = archive_read_header_position(reader_);
            if (status == ARCHIVE_EOF) {
                return Finish(EndDamage(endOfEntries));
            }
            if (status == ARCHIVE_RETRY) {
                return Damaged("the header of " + EntryAt(number, at) + " is damaged (its checksum is wrong)");
            }
            if (status < ARCHIVE_WARN) {
                // (A warning is about names or attributes the reader could
                // not convert; the entry itself is there.)
                return Damaged(Failure("the package is cut short: it ends inside " + EntryAt(number, at),
                                       "the header of " + EntryAt(number, at) + " is damaged"));
            }
            if (std::string damage = Take(entry, number, at); !damage.empty()) {
                return Damaged(std::move(damage));
            }
            endOfEntries = archive_filter_bytes(reader_, 0);
        }
    }

private:
    // libarchive takes a first block whose checksum or numbers are wrong for
    // no tar at all and hands it over as raw data; a block that carries the
    // tar magic is a package header that was damaged, not a raw image.
    Contents FromRawData()
    {
        std::array<char, kBlock> head{};
        std::size_t got = 0;
        while (got < head.size()) {
            const la_ssize_t n = archive_read_data(reader_, head.data() + got, head.size() - got);
            if (n < 0) {
                // Compressed data that breaks off or is damaged at once
                // leaves libarchive no header to bid on.
                return Damaged(
                    Failure("the compressed package cannot be unpacked", "the compressed package cannot be unpacked"));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        constexpr std::size_t kMagicOffset = 257;
        constexpr std::string_view kMagic = "ustar";
        if (got < kMagicOffset + kMagic.size() ||
            std::string_view(head.data() + kMagicOffset, kMagic.size()) != kMagic) {
            return {};
        }
        return Damaged(got < head.size() ? "the package is cut short: it ends inside the header of entry 1 (at byte 0)"
                                         : "the header of entry 1 (at byte 0) is damaged");
    }

    // Reads what the package check needs of one entry and skips the rest;
    // returns the damage that ends the walk, if any.
    std::string Take(archive_entry *entry, std::size_t number, std::int64_t at)
    {
        const std::int64_t dataStart = archive_filter_bytes(reader_, 0);
        const std::int64_t size = archive_entry_size(entry);
        const auto sizeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
        const auto dataFailure = [&] {
            std::string cut =
                "the package is cut short: " + EntryAt(number, at) + " needs " + std::to_string(size) + " bytes";
            if (!input_.compressed() && input_.size() >= static_cast<std::uint64_t>(dataStart)) {
                cut += ", " + std::to_string(input_.size() - static_cast<std::uint64_t>(dataStart)) + " are left";
            }
            return Failure(cut, "the data of " + EntryAt(number, at) + " cannot be read");
        };

        switch (RoleOf(NameOf(entry))) {
        case EntryRole::TopModelInfo:
            if (sawModelInfo_) {
                break;  // the first one counts
            }
            sawModelInfo_ = true;
            if (!IsRegular(entry)) {
                modelInfoDamage_ = std::string("ModelInfo.txt is not a file (it is ") + KindOf(entry) + ")";
            } else if (sizeBytes > kMaxModelInfoBytes) {
                modelInfoDamage_ = "ModelInfo.txt is too large (" + std::to_string(size) + " bytes; at most " +
                                   std::to_string(kMaxModelInfoBytes) + ")";
            } else {
                std::optional<std::string> data = ReadData(sizeBytes);
                if (!data) {
                    return dataFailure();
                }
                if (data->empty() || !IsAsciiAlnum(static_cast<unsigned char>(data->front()))) {
                    modelInfoDamage_ = "ModelInfo.txt holds no model name";
                } else {
                    contents_.modelInfo = std::move(data);
                }
            }
            break;
        case EntryRole::TopVersion:
            if (sawVersion_) {
                break;
            }
            sawVersion_ = true;
            if (IsRegular(entry) && sizeBytes <= kMaxModelInfoBytes) {
                const std::optional<std::string> data = ReadData(sizeBytes);
                if (!data) {
                    return dataFailure();
                }
                contents_.version = VersionLine(*data);
            }
            break;
        case EntryRole::FolderModelInfo:
            if (IsRegular(entry)) {
                std::optional<std::string> data = ReadData(std::min<std::uint64_t>(sizeBytes, kMaxModelInfoBytes));
                if (!data) {
                    return dataFailure();
                }
                auto &texts = contents_.folderModelInfos;
                if (std::find(texts.begin(), texts.end(), *data) == texts.end()) {
                    if (texts.size() == kMaxFolderModelInfos) {
                        folderDamage_ = "the package holds more than " + std::to_string(kMaxFolderModelInfos) +
                                        " different ModelInfo.txt files in folders";
                    } else {
                        texts.push_back(std::move(*data));
                    }
                }
            }
            break;
        case EntryRole::Other:
            break;
        }
        if (archive_read_data_skip(reader_) < ARCHIVE_WARN) {
            return dataFailure();
        }
        return {};
    }

    // The first count bytes of the entry's data; nullopt when they cannot be
    // read.
    std::optional<std::string> ReadData(std::uint64_t count)
    {
        std::string data(static_cast<std::size_t>(count), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            const la_ssize_t n = archive_read_data(reader_, data.data() + got, data.size() - got);
            if (n <= 0) {
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        return data;
    }

    // libarchive stops at the first zero block, whatever follows, and takes
    // an archive that just ends for a whole one. It consumes the second zero
    // block only when there is one, so the bytes consumed after the last
    // entry tell whether both end blocks are there.
    std::string EndDamage(std::int64_t endOfEntries) const
    {
        const std::int64_t end = archive_filter_bytes(reader_, 0);
        if (end - endOfEntries >= 2 * kBlock) {
            return {};
        }
        if (end == endOfEntries || (!input_.compressed() && static_cast<std::uint64_t>(end) >= input_.size())) {
            return "the package is cut short: it ends without its end-of-archive blocks";
        }
        return "a lone zero block at byte " + std::to_string(endOfEntries) +
               " stands where the end-of-archive blocks should be";
    }

    // The damage after a failed read: cut short when the input ran out,
    // else damaged as libarchive says. Compressed data that ran out may as
    // well have been damaged just before its end, so libarchive's words go
    // with it.
    std::string Failure(const std::string &cutShort, const std::string &damaged) const
    {
        if (input_.readError() != 0) {
            return std::string("the package cannot be read: ") + std::strerror(input_.readError());
        }
        const char *why = archive_error_string(reader_);
        const std::string reason = why != nullptr ? std::string(" (") + why + ")" : std::string();
        if (input_.reachedEnd()) {
            return input_.compressed() || !input_.opened() ? cutShort + reason : cutShort;
        }
        return damaged + reason;
    }

    Contents Finish(std::string damage)
    {
        if (damage.empty()) {
            damage = !modelInfoDamage_.empty() ? modelInfoDamage_ : folderDamage_;
        }
        return damage.empty() ? std::move(contents_) : Damaged(std::move(damage));
    }

    // A damaged archive hands over nothing it holds.
    Contents Damaged(std::string damage)
    {
        Contents damaged;
        damaged.isArchive = true;
        damaged.damage = std::move(damage);
        return damaged;
    }

    ArchiveInput &input_;
    archive *reader_;
    Contents contents_;
    bool sawModelInfo_ = false;
    bool sawVersion_ = false;
    // Told only when the archive is otherwise sound: a cut or a damaged
    // header is the more basic fault.
    std::string modelInfoDamage_;
    std::string folderDamage_;
};

}  // namespace

Contents ReadPackage(int fd)
{
    ArchiveInput input(fd);
    return Walk(input).Run();
}

Contents ReadPackage(std::span<const unsigned char> bytes)
{
    ArchiveInput input(bytes);
    return Walk(input).Run();
}

}  // namespace package
