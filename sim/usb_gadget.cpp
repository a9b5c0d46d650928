#include "sim/usb_gadget.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "sim/unique_fd.h"

namespace sim {
namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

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
    // Whatever was made is taken away again if a later step fails.
    struct Undo {
        ConfigfsGadget *gadget;
        bool armed = true;
        ~Undo() {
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
        if (::symlink(function.c_str(), link.c_str()) != 0) throw_errno("link " + link.string());
        made_.push_back(link);

        char pattern[] = "/tmp/usbtmc-ffs-XXXXXX";
        if (!::mkdtemp(pattern)) throw_errno("mkdtemp");
        mount_ = pattern;
        made_.push_back(mount_);
        if (::mount(config.name.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
            throw_errno("mount functionfs " + config.name + " on " + mount_.string());
        }
        mounted_ = true;
    }
    undo.armed = false;
}

ConfigfsGadget::~ConfigfsGadget() { remove_all(); }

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
    if (!made_.empty()) unbind();
    if (mounted_) {
        ::umount2(mount_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) ::unlink(it->c_str());
        else ::rmdir(it->c_str());
    }
    made_.clear();
}

}  // namespace sim
