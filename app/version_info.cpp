/*
 * Finds a named section in a 64-bit ELF file and turns its "Key=Value" lines into a map.
 * ReadVersionBlock goes from the ELF header to the section table, then to the section names, then
 * to the matching section, whose text it hands to ParseVersionBlock. Offsets and sizes taken from
 * the file are checked against the file's length before they are used to read. VersionValue looks
 * up a parsed block, and ProgramFolder separately derives the running program's directory.
 */
#include "app/version_info.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace app {

namespace {

// Owns the descriptor, so every early return in ReadVersionBlock closes it; copying is deleted
// because two owners would close it twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads exactly size bytes at offset; false on any short read.
bool ReadAt(int fd, void *buffer, std::size_t size, std::uint64_t offset)
{
    auto *out = static_cast<char *>(buffer);
    while (size > 0) {
        // Past this limit the cast to off_t could turn the offset negative.
        if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
            return false;
        }
        ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file, which counts as failure because bytes are still wanted.
        if (got <= 0) {
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool InFile(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size)
{
    // Subtracting after the first test avoids the wraparound that offset + length could suffer: in
    // a 100-byte file, offset 90 allows a length of up to 10.
    return offset <= file_size && length <= file_size - offset;
}

}  // namespace

VersionBlock ParseVersionBlock(std::string_view text)
{
    VersionBlock block;
    std::size_t end = text.find('\0');
    if (end != std::string_view::npos) {
        text = text.substr(0, end);
    }
    while (!text.empty()) {
        std::size_t line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        // The split is at the first '=', so a value may contain more of them; emplace keeps the
        // first value when a key repeats.
        block.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return block;
}

std::optional<VersionBlock> ReadVersionBlock(const std::string &path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);

    Elf64_Ehdr header{};
    // The entry size must match because the table is read straight into Elf64_Shdr objects. A file
    // without section headers has e_shnum 0 and fails the index test.
    if (!ReadAt(fd.get(), &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    const std::uint64_t table_size = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (!InFile(header.e_shoff, table_size, file_size)) {
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(fd.get(), sections.data(), table_size, header.e_shoff)) {
        return std::nullopt;
    }
    const Elf64_Shdr &names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !InFile(names.sh_offset, names.sh_size, file_size) ||
        names.sh_size > (1u << 24)) {
        return std::nullopt;
    }
    // The extra zero byte ends the last name even if the table lacks its own terminator, so
    // building a string_view from any offset below sh_size stays inside the buffer.
    std::vector<char> name_table(names.sh_size + 1, '\0');
    if (!ReadAt(fd.get(), name_table.data(), names.sh_size, names.sh_offset)) {
        return std::nullopt;
    }
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_name >= names.sh_size) {
            continue;
        }
        if (std::string_view(name_table.data() + section.sh_name) != kVersionSection) {
            continue;
        }
        // A SHT_NOBITS section occupies no bytes in the file. An unusable match ends the search
        // instead of trying later sections.
        if (section.sh_type == SHT_NOBITS || !InFile(section.sh_offset, section.sh_size, file_size) ||
            section.sh_size > (1u << 16)) {
            return std::nullopt;
        }
        std::string text(section.sh_size, '\0');
        if (!ReadAt(fd.get(), text.data(), text.size(), section.sh_offset)) {
            return std::nullopt;
        }
        return ParseVersionBlock(text);
    }
    return std::nullopt;
}

std::string VersionValue(const VersionBlock &block, std::string_view key)
{
    auto found = block.find(key);
    return found == block.end() ? std::string{} : found->second;
}

std::string ProgramFolder()
{
    std::array<char, PATH_MAX> buffer{};
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

}  // namespace app
