/*
 * Sets up the byte array that stands for flash, either a vector or a shared file mapping, with
 * data_ pointing at whichever is in use. In the file case the constructor opens, checks and maps
 * in that order, and throws on failure; the destructor only has a mapping to undo.
 */
#include "sim/flash_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "sim/unique_fd.h"

namespace sim {
namespace {

// Must run before another call changes errno.
[[noreturn]] void fail(const std::filesystem::path &file, const char *what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

FlashMemory::FlashMemory(std::size_t size, const std::optional<std::filesystem::path> &file)
    : size_(size) {
    if (!file) {
        memory_.assign(size, 0xFF);
        data_ = memory_.data();
        return;
    }
    // O_EXCL first: only a file made here starts erased.
    bool created = true;
    UniqueFd fd(::open(file->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno == EEXIST) {
        created = false;
        fd.reset(::open(file->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    }
    if (!fd) fail(*file, "cannot open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(*file, "cannot look at");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(file->string() + " is not a regular file");
    // ftruncate gives a new file its length; touching mapped pages beyond the end of a file would
    // raise SIGBUS.
    if (created) {
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fail(*file, "cannot size");
    } else if (static_cast<std::uint64_t>(st.st_size) != size) {
        throw std::runtime_error(file->string() + " holds " + std::to_string(st.st_size) +
                                 " bytes, not the flash size " + std::to_string(size));
    }
    // MAP_SHARED carries writes to the file, and the mapping stays valid after fd closes on
    // return.
    mapping_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        fail(*file, "cannot map");
    }
    data_ = static_cast<std::uint8_t *>(mapping_);
    if (created) std::memset(data_, 0xFF, size);
}

FlashMemory::~FlashMemory() {
    if (mapping_) ::munmap(mapping_, size_);
}

}  // namespace sim
