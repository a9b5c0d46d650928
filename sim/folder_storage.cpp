// Storage in a folder. Every path is walked component by component from the
// folder's descriptor without following symbolic links, so a storage name
// can never reach outside the folder. Files are replaced through a temporary
// file and a rename: a reader never sees half a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sim/storage.h"
#include "sim/unique_fd.h"

namespace sim {
namespace {

// Names with this prefix are left out of list, so a temporary file left by an interrupted write is
// not shown.
constexpr std::string_view kTempPrefix = ".sim-tmp-";
constexpr mode_t kWritableMode = 0644;
// The read-only flag is kept in the file's own permission bits, so it lasts between runs without a
// separate record.
constexpr mode_t kReadOnlyMode = 0444;

// An open folder and the name inside it. Operations go through dir, so they stay in the folder
// that locate reached even if its path is renamed meanwhile.
struct Location {
    UniqueFd dir;
    std::string leaf;
};

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on; a signal
// before any byte was written just repeats the call.
bool write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

class FolderStorage final : public Storage {
public:
    explicit FolderStorage(const std::filesystem::path &folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // A failure to create the folder is not looked at above, since this open fails too when
        // there is no folder to use.
        root_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_) throw std::system_error(errno, std::generic_category(), folder.string());
    }

    StorageStatus read(const std::string &name, std::vector<std::uint8_t> &data) const override {
        auto where = locate(name, false);
        if (!where) return StorageStatus::NotFound;
        UniqueFd fd(::openat(where->dir.get(), where->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // With O_NOFOLLOW a symbolic link as last component gives ELOOP and is treated as if no
        // file were there.
        if (!fd) return errno == ENOENT || errno == ELOOP ? StorageStatus::NotFound : StorageStatus::Failed;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return StorageStatus::Failed;
        if (!S_ISREG(st.st_mode)) return StorageStatus::NotFound;
        // The size is only a starting point: if the file shrinks meanwhile, read returns 0 early
        // and the buffer is trimmed to what came.
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return StorageStatus::Failed;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return StorageStatus::Ok;
    }

    StorageStatus write(const std::string &name, std::span<const std::uint8_t> data) override {
        auto where = locate(name, true);
        if (!where) return StorageStatus::BadName;
        // A rename over a file needs no write permission on that file, so the read-only flag must
        // be checked here or replace would ignore it.
        if (auto status = check_target(*where); status != StorageStatus::Ok) return status;
        return replace(*where, data);
    }

    StorageStatus remove(const std::string &name) override {
        auto where = locate(name, false);
        if (!where) return StorageStatus::NotFound;
        if (auto status = check_existing(*where); status != StorageStatus::Ok) return status;
        return ::unlinkat(where->dir.get(), where->leaf.c_str(), 0) == 0 ? StorageStatus::Ok : StorageStatus::Failed;
    }

    StorageStatus rename(const std::string &from, const std::string &to) override {
        auto source = locate(from, false);
        if (!source) return StorageStatus::NotFound;
        if (auto status = check_existing(*source); status != StorageStatus::Ok) return status;
        // Placed after the check, so renaming a missing or read-only file to itself still reports
        // that.
        if (from == to) return StorageStatus::Ok;
        auto target = locate(to, true);
        if (!target) return StorageStatus::BadName;
        if (auto status = check_target(*target); status != StorageStatus::Ok) return status;
        return ::renameat(source->dir.get(), source->leaf.c_str(), target->dir.get(), target->leaf.c_str()) == 0
                   ? StorageStatus::Ok
                   : StorageStatus::Failed;
    }

    StorageStatus copy(const std::string &from, const std::string &to) override {
        std::vector<std::uint8_t> data;
        if (auto status = read(from, data); status != StorageStatus::Ok) return status;
        // Reading comes first, so copying a missing file onto itself is NotFound, while a
        // read-only one is Ok because nothing is written.
        if (from == to) return StorageStatus::Ok;
        return write(to, data);
    }

    StorageStatus set_read_only(const std::string &name, bool read_only) override {
        auto where = locate(name, false);
        if (!where) return StorageStatus::NotFound;
        struct stat st {};
        if (::fstatat(where->dir.get(), where->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return StorageStatus::NotFound;
        }
        return ::fchmodat(where->dir.get(), where->leaf.c_str(), read_only ? kReadOnlyMode : kWritableMode, 0) == 0
                   ? StorageStatus::Ok
                   : StorageStatus::Failed;
    }

    std::optional<StoredFile> stat(const std::string &name) const override {
        auto where = locate(name, false);
        if (!where) return std::nullopt;
        struct stat st {};
        if (::fstatat(where->dir.get(), where->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        return StoredFile{name, static_cast<std::uint64_t>(st.st_size), (st.st_mode & S_IWUSR) == 0};
    }

    std::vector<StoredFile> list() const override {
        std::vector<StoredFile> out;
        collect(root_.get(), "", out, 0);
        // readdir gives no fixed order; sorting makes the listing repeatable.
        std::sort(out.begin(), out.end(), [](const StoredFile &a, const StoredFile &b) { return a.name < b.name; });
        return out;
    }

private:
    // The folder holding `name`'s last component, created when `create`.
    std::optional<Location> locate(const std::string &name, bool create) const {
        // A duplicate, because the walk closes each descriptor as it moves on and root_ must stay
        // open. For "a/b/c.txt" it opens a, then b below a, and returns b with the leaf "c.txt".
        UniqueFd dir(::dup(root_.get()));
        if (!dir) return std::nullopt;
        std::size_t start = 0;
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
            std::string part = name.substr(start, slash - start);
            int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && create) {
                // EEXIST is accepted because another process may have made the folder since the
                // open; the second open then decides whether it is a real folder.
                if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
                fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) return std::nullopt;
            dir.reset(fd);
            start = slash + 1;
        }
        return Location{std::move(dir), name.substr(start)};
    }

    static StorageStatus check_existing(const Location &where) {
        struct stat st {};
        if (::fstatat(where.dir.get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return StorageStatus::NotFound;
        }
        return (st.st_mode & S_IWUSR) == 0 ? StorageStatus::ReadOnly : StorageStatus::Ok;
    }

    // For a name about to be written: a missing file is fine, but a folder or link of that name is
    // refused rather than replaced.
    static StorageStatus check_target(const Location &where) {
        struct stat st {};
        if (::fstatat(where.dir.get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? StorageStatus::Ok : StorageStatus::Failed;
        }
        if (!S_ISREG(st.st_mode)) return StorageStatus::BadName;
        return (st.st_mode & S_IWUSR) == 0 ? StorageStatus::ReadOnly : StorageStatus::Ok;
    }

    static StorageStatus replace(const Location &where, std::span<const std::uint8_t> data) {
        // The process id keeps two simulators on one folder from sharing a temporary name.
        std::string temp = std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + where.leaf;
        // File names are commonly limited to 255 bytes. With pid 1234 the prefix takes 14, so a
        // 250-byte leaf would give 264 and is dropped from the name.
        if (temp.size() > 255) temp = std::string(kTempPrefix) + std::to_string(::getpid());
        UniqueFd fd(::openat(where.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             kWritableMode));
        if (!fd) return StorageStatus::Failed;
        bool written = write_all(fd.get(), data);
        fd.reset();
        // Both names are in the same folder, hence on one file system, where rename swaps the file
        // in one step. On failure the old file stays and the temporary one is unlinked.
        if (!written || ::renameat(where.dir.get(), temp.c_str(), where.dir.get(), where.leaf.c_str()) != 0) {
            ::unlinkat(where.dir.get(), temp.c_str(), 0);
            return StorageStatus::Failed;
        }
        return StorageStatus::Ok;
    }

    static void collect(int dir_fd, const std::string &prefix, std::vector<StoredFile> &out, int depth) {
        // Bounds the recursion, which keeps descriptors open at each level; entries more than 64
        // folders down are left out.
        if (depth > 64) return;
        // Opening "." anew gives closedir a descriptor of its own and a read position at the
        // start, so dir_fd stays usable and a second listing does not begin where the first ended.
        int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, ::closedir);
        while (const dirent *entry = ::readdir(dir)) {
            std::string_view leaf = entry->d_name;
            if (leaf == "." || leaf == ".." || leaf.starts_with(kTempPrefix)) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string name = prefix + std::string(leaf);
            if (S_ISDIR(st.st_mode)) {
                UniqueFd sub(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) collect(sub.get(), name + "/", out, depth + 1);
            } else if (S_ISREG(st.st_mode)) {
                out.push_back({name, static_cast<std::uint64_t>(st.st_size), (st.st_mode & S_IWUSR) == 0});
            }
        }
    }

    UniqueFd root_;
};

}  // namespace

std::unique_ptr<Storage> make_folder_storage(const std::filesystem::path &folder) {
    return std::make_unique<FolderStorage>(folder);
}

bool export_storage(const Storage &storage, const std::filesystem::path &folder) {
    FolderStorage out(folder);
    bool ok = true;
    std::vector<std::uint8_t> data;
    for (const auto &file : storage.list()) {
        // Read-only is set after the write, since write refuses a read-only target; for the same
        // reason such a file already in the folder gives false. One failure does not stop the
        // rest.
        if (storage.read(file.name, data) != StorageStatus::Ok || out.write(file.name, data) != StorageStatus::Ok ||
            (file.read_only && out.set_read_only(file.name, true) != StorageStatus::Ok)) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace sim
