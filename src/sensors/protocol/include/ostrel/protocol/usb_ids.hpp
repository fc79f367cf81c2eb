#pragma once

// The USB vendor identifiers of the supported devices.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::protocol::usb {

// 0x289B, 0x1781 in this order.
extern const std::vector<std::uint16_t> vendor_ids;
// The same as "{:04X}" texts: "289B", "1781".
extern const std::vector<std::string> vendor_id_strings;

} // namespace ostrel::protocol::usb
