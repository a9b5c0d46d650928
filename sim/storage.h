// The instrument's file storage: named files ("/"-separated paths, folders
// implied by the names), each read-write or read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class StorageStatus {
    Ok,
    NotFound,  // no such file
    ReadOnly,  // the file (or the one a copy or rename would replace) is read-only
    BadName,   // not a valid storage name
    Failed,    // the medium failed (folder storage: a system call failed)
};

struct StoredFile {
    std::string name;
    std::uint64_t size = 0;
    bool read_only = false;
};

// A storage name in its canonical form: one leading "/" dropped, components
// separated by single "/"; nullopt for an empty name, an empty, "." or ".."
// component, a backslash, a control character, or more than 255 bytes.
std::optional<std::string> canonical_storage_name(std::string_view name);

class Storage {
public:
    virtual ~Storage() = default;

    // Names given to these are canonical (see canonical_storage_name).
    virtual StorageStatus read(const std::string &name, std::vector<std::uint8_t> &data) const = 0;
    virtual StorageStatus write(const std::string &name, std::span<const std::uint8_t> data) = 0;
    virtual StorageStatus remove(const std::string &name) = 0;
    // A read-only file is neither changed, removed nor renamed (ReadOnly).
    // Rename and copy replace an existing read-write `to`.
    virtual StorageStatus rename(const std::string &from, const std::string &to) = 0;
    virtual StorageStatus copy(const std::string &from, const std::string &to) = 0;
    virtual StorageStatus set_read_only(const std::string &name, bool read_only) = 0;
    virtual std::optional<StoredFile> stat(const std::string &name) const = 0;
    virtual std::vector<StoredFile> list() const = 0;  // sorted by name
};

std::unique_ptr<Storage> make_memory_storage();

// Files kept in `folder` (created when missing), read-only ones without write
// permission, so that a user can look at them. Throws std::system_error when
// the folder cannot be opened.
std::unique_ptr<Storage> make_folder_storage(const std::filesystem::path &folder);

// Writes every file of `storage` into `folder` (created when missing).
// Returns false when a file could not be written.
bool export_storage(const Storage &storage, const std::filesystem::path &folder);

}  // namespace sim
