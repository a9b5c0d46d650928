/*
 * Builds the two byte blocks that FunctionFS expects on ep0, the descriptors and the strings.
 * Numbers wider than a byte go through le16() and le32(), which fix the byte order whatever the
 * host's is. Each block starts with a magic number and a length that is filled in last, when the
 * size is known.
 */
#include "sim/ffs_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace sim::ffs {
namespace {

void le16(std::vector<std::uint8_t> &out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void le32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    le16(out, static_cast<std::uint16_t>(value));
    le16(out, static_cast<std::uint16_t>(value >> 16));
}

void endpoint(std::vector<std::uint8_t> &out, std::uint8_t address, std::uint8_t type, std::uint16_t max_packet,
              std::uint8_t interval) {
    out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, type});
    le16(out, max_packet);
    out.push_back(interval);
}

// SuperSpeed endpoint companion: no bursts, no streams.
void companion(std::vector<std::uint8_t> &out, std::uint16_t bytes_per_interval) {
    out.insert(out.end(), {USB_DT_SS_EP_COMP_SIZE, USB_DT_SS_ENDPOINT_COMP, 0, 0});
    le16(out, bytes_per_interval);
}

constexpr std::uint16_t kInterruptPacket = 8;

// Interface and its three endpoints at one speed (with companions at
// SuperSpeed).
void speed_set(std::vector<std::uint8_t> &out, std::uint16_t bulk_packet, std::uint8_t interrupt_interval,
               bool super_speed = false) {
    // Interface 0, alternate setting 0, three endpoints; the final 1 is the index of the
    // interface's name, the one string that strings() supplies.
    out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, kInterfaceClass, kInterfaceSubclass,
                           kInterfaceProtocol, 1});
    // The order of the three endpoints decides which endpoint file each one gets, so it must be
    // the same at every speed.
    endpoint(out, 1 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, bulk_packet, 0);
    // A companion belongs to the endpoint descriptor just before it, so it has to follow at once.
    if (super_speed) companion(out, 0);
    endpoint(out, 2 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, bulk_packet, 0);
    if (super_speed) companion(out, 0);
    endpoint(out, 3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, kInterruptPacket, interrupt_interval);
    if (super_speed) companion(out, kInterruptPacket);
}

}  // namespace

std::vector<std::uint8_t> descriptors() {
    std::vector<std::uint8_t> full, high, super;
    speed_set(full, 64, 10);          // interval in frames: 10 ms
    speed_set(high, 512, 7);          // 2^(7-1) microframes: 8 ms
    speed_set(super, 1024, 7, true);  // the same in bus intervals
    std::vector<std::uint8_t> out;
    le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    le32(out, 0);  // length, below
    le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
    // The counts follow the order of the flags: full, high, SuperSpeed. Four is the interface and
    // its three endpoints; seven adds three companions. They must change together with
    // speed_set().
    le32(out, 4);  // descriptors per speed
    le32(out, 4);
    le32(out, 7);
    out.insert(out.end(), full.begin(), full.end());
    out.insert(out.end(), high.begin(), high.end());
    out.insert(out.end(), super.begin(), super.end());
    auto length = static_cast<std::uint32_t>(out.size());
    // The length covers the whole block, header included: 24 bytes of header, 30 each for full and
    // high speed and 48 for SuperSpeed make 132. It goes into bytes 4 to 7, lowest byte first.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::vector<std::uint8_t> strings(std::string_view interface_name) {
    std::vector<std::uint8_t> out;
    le32(out, FUNCTIONFS_STRINGS_MAGIC);
    le32(out, 0);  // length, below
    le32(out, 1);  // strings per language
    le32(out, 1);  // languages
    le16(out, 0x0409);
    // The name is ended by the zero byte added after it, so it must not contain one itself.
    out.insert(out.end(), interface_name.begin(), interface_name.end());
    out.push_back(0);
    auto length = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

}  // namespace sim::ffs
