// What a FunctionFS device writes to ep0 before it can be bound: the
// descriptors (format version 2: full, high and SuperSpeed) and the strings of one
// USBTMC / USB488 interface with bulk-out, bulk-in and interrupt-in. The
// endpoint files then are ep1 (bulk-out), ep2 (bulk-in), ep3 (interrupt-in).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace sim::ffs {

inline constexpr std::uint8_t kInterfaceClass = 0xfe;     // application specific
inline constexpr std::uint8_t kInterfaceSubclass = 0x03;  // test and measurement
inline constexpr std::uint8_t kInterfaceProtocol = 0x01;  // USB488

std::vector<std::uint8_t> descriptors();

// One language (en-US), one string: the interface's name.
std::vector<std::uint8_t> strings(std::string_view interface_name);

}  // namespace sim::ffs
