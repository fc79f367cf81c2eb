#pragma once

// The serial ports of attached USB devices with the serial number of the
// device behind each port.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::protocol::serial {

// (port name, serial number): the port is the device path ("/dev/ttyACM0");
// the serial number is upper case, empty when the device has no valid one.
using detected_port = std::pair<std::string, std::string>;

// Ports whose USB vendor id (and product id) contains one of the filter texts
// ("289B"; compared upper case; an empty list accepts all), sorted by port
// name as text ("/dev/ttyACM10" before "/dev/ttyACM2"). A port refused by a
// filter is logged once per process unless quiet; a missing or invalid serial
// number is logged on every call. Never fails: problems give fewer entries.
// Calls must not overlap (the set of logged ports is not locked).
std::vector<detected_port> list_ports(const std::vector<std::string>& vendor_ids,
                                      const std::vector<std::string>& product_ids, bool quiet,
                                      const std::filesystem::path& sysfs_root = "/sys");

} // namespace ostrel::protocol::serial
