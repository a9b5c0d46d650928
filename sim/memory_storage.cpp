/*
 * Keeps an instrument's files in memory, in one sorted map from full name to contents and a
 * read-only flag. Folders are not stored: they exist only as the part of a name before a slash,
 * and the operations that create names refuse one that would be both file and folder. Failures
 * come back as a status, and the checks run before the map is touched, so a refused call changes
 * nothing.
 */
#include <map>

#include "sim/storage.h"

namespace sim {
namespace {

class MemoryStorage final : public Storage {
public:
    StorageStatus read(const std::string &name, std::vector<std::uint8_t> &data) const override {
        auto it = files_.find(name);
        if (it == files_.end()) return StorageStatus::NotFound;
        data = it->second.data;
        return StorageStatus::Ok;
    }

    StorageStatus write(const std::string &name, std::span<const std::uint8_t> data) override {
        if (is_directory(name)) return StorageStatus::BadName;
        auto it = files_.find(name);
        if (it != files_.end() && it->second.read_only) return StorageStatus::ReadOnly;
        // Makes a new writable entry or replaces the contents of an existing one.
        files_[name].data.assign(data.begin(), data.end());
        return StorageStatus::Ok;
    }

    StorageStatus remove(const std::string &name) override {
        auto it = files_.find(name);
        if (it == files_.end()) return StorageStatus::NotFound;
        if (it->second.read_only) return StorageStatus::ReadOnly;
        files_.erase(it);
        return StorageStatus::Ok;
    }

    StorageStatus rename(const std::string &from, const std::string &to) override {
        auto it = files_.find(from);
        if (it == files_.end()) return StorageStatus::NotFound;
        // Tested before the equal-names case, so renaming a read-only file to itself is refused,
        // while copy() accepts it.
        if (it->second.read_only) return StorageStatus::ReadOnly;
        if (from == to) return StorageStatus::Ok;
        // The source is still in the map here, so "a" to "a/b" and "a/b" to "a" both give BadName.
        if (auto status = check_target(to); status != StorageStatus::Ok) return status;
        // Taken out first, because erase() ends the iterator's life. A writable file already at
        // the target is replaced.
        File moved = std::move(it->second);
        files_.erase(it);
        files_[to] = std::move(moved);
        return StorageStatus::Ok;
    }

    StorageStatus copy(const std::string &from, const std::string &to) override {
        auto it = files_.find(from);
        if (it == files_.end()) return StorageStatus::NotFound;
        if (from == to) return StorageStatus::Ok;
        if (auto status = check_target(to); status != StorageStatus::Ok) return status;
        // The copy is writable even when its source is read-only.
        files_[to] = File{it->second.data, false};
        return StorageStatus::Ok;
    }

    StorageStatus set_read_only(const std::string &name, bool read_only) override {
        auto it = files_.find(name);
        if (it == files_.end()) return StorageStatus::NotFound;
        it->second.read_only = read_only;
        return StorageStatus::Ok;
    }

    std::optional<StoredFile> stat(const std::string &name) const override {
        auto it = files_.find(name);
        if (it == files_.end()) return std::nullopt;
        return StoredFile{name, it->second.data.size(), it->second.read_only};
    }

    std::vector<StoredFile> list() const override {
        std::vector<StoredFile> out;
        for (const auto &[name, file] : files_) out.push_back({name, file.data.size(), file.read_only});
        return out;
    }

private:
    struct File {
        std::vector<std::uint8_t> data;
        bool read_only = false;
    };

    // A name that is a folder of other files cannot also be a file, nor can
    // a file stand where a folder is implied.
    bool is_directory(const std::string &name) const {
        // The first name not below "a/" starts with "a/" if any does. Among "a.txt", "a/b" and
        // "ab" the search for "a" lands on "a/b".
        auto it = files_.lower_bound(name + "/");
        if (it != files_.end() && it->first.compare(0, name.size() + 1, name + "/") == 0) return true;
        // For "a/b/c" this looks for files named "a" and "a/b".
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            if (files_.count(name.substr(0, slash))) return true;
        }
        return false;
    }

    // Shared by rename() and copy(); a target that does not exist yet is fine.
    StorageStatus check_target(const std::string &to) const {
        if (is_directory(to)) return StorageStatus::BadName;
        auto target = files_.find(to);
        if (target != files_.end() && target->second.read_only) return StorageStatus::ReadOnly;
        return StorageStatus::Ok;
    }

    std::map<std::string, File> files_;
};

}  // namespace

std::unique_ptr<Storage> make_memory_storage() { return std::make_unique<MemoryStorage>(); }

}  // namespace sim
