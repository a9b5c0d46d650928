/*
 * Builds a USB gadget as a tree of configfs folders and attribute files, mounts a FunctionFS
 * instance for its endpoints, and takes both down again. The constructor first clears what an
 * earlier run left under the same name, then records each folder and link in made_; remove_all
 * walks that list backwards, for a failed constructor as well as for the destructor. Binding is a
 * separate step, since the kernel accepts it only after the descriptors were written to ep0 in the
 * mounted folder.
 */
#include "sim/usb_gadget.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "sim/unique_fd.h"

namespace sim {
namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The text goes in with a single write, because configfs takes each write to an attribute as a
// whole value. Writing the remainder separately would set a new value, so a short write is an
// error.
void write_attribute(const std::filesystem::path &path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw_errno("open " + path.string());
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) throw_errno("write " + path.string());
    if (static_cast<std::size_t>(n) != text.size()) throw std::runtime_error("short write to " + path.string());
}

std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Mount points of FunctionFS instances of this name.
std::vector<std::filesystem::path> functionfs_mounts(const std::string &name) {
    std::vector<std::filesystem::path> found;
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, type, rest;
    while (mounts >> source >> target >> type && std::getline(mounts, rest)) {
        if (type == "functionfs" && source == name) found.emplace_back(target);
    }
    return found;
}

// A process that has an endpoint file under `mount` open, or 0.
long holder_of(const std::filesystem::path &mount) {
    // The trailing slash keeps a mount at /tmp/a from matching files under /tmp/ab.
    const std::string prefix = mount.string() + "/";
    std::error_code ec;
    for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // The process may have ended by now, or its fd folder may be unreadable; with an error
        // code the iterator is then empty and the scan goes on.
        std::error_code fd_ec;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            auto target = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && target.string().starts_with(prefix)) return std::stol(pid);
        }
    }
    return 0;
}

void remove_children(const std::filesystem::path &folder, bool links_too) {
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) children.push_back(entry.path());
    for (const auto &child : children) {
        // Links are tested first because is_directory follows them: a link to a function folder
        // would pass for a folder.
        if (std::filesystem::is_symlink(child, ec)) {
            if (links_too) ::unlink(child.c_str());
        } else if (std::filesystem::is_directory(child, ec)) {
            ::rmdir(child.c_str());
        }
    }
}

// What a program that was killed left behind under this name: the gadget
// (bound, so the next mkdir fails with EEXIST) and its FunctionFS mount.
// One that a running program still serves is refused.
void remove_stale(const std::filesystem::path &root, const std::string &name) {
    auto mounts = functionfs_mounts(name);
    // Every mount is checked for a holder before anything is touched, so a refusal leaves the
    // running program's gadget as it was.
    for (const auto &mount : mounts) {
        if (long pid = holder_of(mount)) {
            throw std::runtime_error("USB gadget " + name + " is in use by process " + std::to_string(pid));
        }
    }
    std::error_code ec;
    if (!std::filesystem::exists(root, ec) && mounts.empty()) return;
    if (std::filesystem::exists(root, ec)) {
        // An empty line written to UDC unbinds the gadget. The result is ignored because the write
        // also fails when nothing was bound.
        UniqueFd udc(::open((root / "UDC").c_str(), O_WRONLY | O_CLOEXEC));
        if (udc) [[maybe_unused]]
            auto n = ::write(udc.get(), "\n", 1);
    }
    for (const auto &mount : mounts) {
        ::umount2(mount.c_str(), MNT_DETACH);
        // Only mount folders with the prefix of the constructor's mkdtemp pattern are removed; a
        // mount point with another name stays.
        if (mount.filename().string().starts_with("usbtmc-ffs-")) ::rmdir(mount.c_str());
    }
    if (!std::filesystem::exists(root, ec)) return;
    // configfs takes its folders away from the inside out; strings/,
    // configs/ and functions/ themselves belong to it.
    for (const auto &entry : std::filesystem::directory_iterator(root / "configs", ec)) {
        // In each configuration the function links go first, then its language folders; only then
        // can the configuration and the functions it linked to be removed below.
        remove_children(entry.path(), true);
        remove_children(entry.path() / "strings", false);
    }
    remove_children(root / "configs", false);
    remove_children(root / "functions", false);
    remove_children(root / "strings", false);
    if (::rmdir(root.c_str()) != 0) throw_errno("remove the stale gadget " + root.string());
}

}  // namespace

bool valid_gadget_name(std::string_view name) {
    if (name.empty() || name.size() > 40 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

ConfigfsGadget::ConfigfsGadget(const GadgetConfig &config) {
    if (!valid_gadget_name(config.name)) throw std::runtime_error("'" + config.name + "' cannot name a USB gadget");
    auto gadgets = config.configfs / "usb_gadget";
    if (!std::filesystem::is_directory(gadgets)) {
        // configfs may be there but not mounted yet.
        if (std::filesystem::is_directory(config.configfs)) {
            ::mount("configfs", config.configfs.c_str(), "configfs", 0, nullptr);
        }
        if (!std::filesystem::is_directory(gadgets)) {
            throw std::runtime_error(gadgets.string() + " is missing: is configfs mounted and libcomposite loaded?");
        }
    }
    root_ = gadgets / config.name;
    udc_file_ = root_ / "UDC";
    remove_stale(root_, config.name);
    // Whatever was made is taken away again if a later step fails.
    struct Undo {
        ConfigfsGadget *gadget;
        bool armed = true;
        ~Undo() {
            // A destructor does not run for an object whose constructor threw, so this guard does
            // the cleanup until it is disarmed at the end.
            if (armed) gadget->remove_all();
        }
    } undo{this};
    {
        make_folder(root_);
        write_attribute(root_ / "idVendor", hex16(config.vendor_id));
        write_attribute(root_ / "idProduct", hex16(config.product_id));
        write_attribute(root_ / "bcdDevice", hex16(config.device_release));
        write_attribute(root_ / "bcdUSB", hex16(0x0200));
        make_folder(root_ / "strings" / "0x409");
        write_attribute(root_ / "strings" / "0x409" / "serialnumber", config.serial);
        write_attribute(root_ / "strings" / "0x409" / "manufacturer", config.manufacturer);
        write_attribute(root_ / "strings" / "0x409" / "product", config.product);
        auto configuration = root_ / "configs" / "c.1";
        make_folder(configuration);
        write_attribute(configuration / "MaxPower", "100");
        make_folder(configuration / "strings" / "0x409");
        write_attribute(configuration / "strings" / "0x409" / "configuration", "USBTMC");
        auto function = root_ / "functions" / ("ffs." + config.name);
        make_folder(function);
        auto link = configuration / ("ffs." + config.name);
        // The link puts the function into the configuration. It needs both folders to exist and,
        // being recorded after them, is removed before them.
        if (::symlink(function.c_str(), link.c_str()) != 0) throw_errno("link " + link.string());
        made_.push_back(link);

        char pattern[] = "/tmp/usbtmc-ffs-XXXXXX";
        if (!::mkdtemp(pattern)) throw_errno("mkdtemp");
        mount_ = pattern;
        // Recorded before the mount, so that a failed mount still gets its folder removed, while
        // mounted_ stays false and no unmount is tried.
        made_.push_back(mount_);
        if (::mount(config.name.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
            throw_errno("mount functionfs " + config.name + " on " + mount_.string());
        }
        mounted_ = true;
    }
    undo.armed = false;
}

ConfigfsGadget::~ConfigfsGadget() { remove_all(); }

// A folder that exists already is an error here, not a success, so made_ holds only folders this
// object made itself.
void ConfigfsGadget::make_folder(const std::filesystem::path &path) {
    // Intermediate folders (strings/, configs/, functions/) are configfs's own.
    if (::mkdir(path.c_str(), 0755) != 0) throw_errno("mkdir " + path.string());
    made_.push_back(path);
}

void ConfigfsGadget::bind(std::string_view udc) { write_attribute(udc_file_, std::string(udc) + "\n"); }

bool ConfigfsGadget::unbind() noexcept {
    UniqueFd fd(::open(udc_file_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    // Refused with ENODEV when not bound.
    return ::write(fd.get(), "\n", 1) == 1;
}

void ConfigfsGadget::remove_all() noexcept {
    // With made_ empty not even the root folder is this object's, and a UDC file found there would
    // belong to another gadget.
    if (!made_.empty()) unbind();
    if (mounted_) {
        ::umount2(mount_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    // rmdir takes only empty folders, so the last one made goes first. lstat looks at a link
    // itself, not its target; a path already gone is skipped.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode))
            ::unlink(it->c_str());
        else
            ::rmdir(it->c_str());
    }
    made_.clear();
}

}  // namespace sim
