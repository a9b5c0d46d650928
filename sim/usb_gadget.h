// A USB gadget made through configfs with one FunctionFS function: the
// folders and files under usb_gadget/, the FunctionFS mount, binding to a
// device controller (plugging in) and unbinding (unplugging). Everything it
// made is removed again by the destructor, in reverse order. Needs root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct GadgetConfig {
    std::string name;  // folder under usb_gadget/ and FunctionFS instance
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t device_release = 0x0100;
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::filesystem::path configfs = "/sys/kernel/config";
};

// Folder names in configfs and FunctionFS instance names: letters, digits,
// '.', '_', '-', 1 to 40 of them.
bool valid_gadget_name(std::string_view name);

class ConfigfsGadget {
public:
    // Throws std::system_error or std::runtime_error; whatever was made
    // before the failure is removed. A gadget of the same name that a killed
    // program left behind is removed first; one whose FunctionFS endpoints a
    // running process holds is refused.
    explicit ConfigfsGadget(const GadgetConfig &config);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget &) = delete;
    ConfigfsGadget &operator=(const ConfigfsGadget &) = delete;

    // Where ep0 and the endpoint files are.
    const std::filesystem::path &function_folder() const { return mount_; }
    const std::filesystem::path &udc_file() const { return udc_file_; }

    // Binds to a device controller (a name under /sys/class/udc). Only once
    // the descriptors are on ep0. Throws std::system_error.
    void bind(std::string_view udc);
    // Unbinds; true when it was bound. Also when someone else bound it.
    bool unbind() noexcept;

private:
    void make_folder(const std::filesystem::path &path);
    void remove_all() noexcept;

    std::filesystem::path root_;
    std::filesystem::path mount_;
    std::filesystem::path udc_file_;
    bool mounted_ = false;
    std::vector<std::filesystem::path> made_;  // folders and links, in order made
};

}  // namespace sim
