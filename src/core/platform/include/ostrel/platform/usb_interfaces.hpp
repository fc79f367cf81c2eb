#pragma once

// Which kernel driver holds an interface of a USB device, as sysfs shows it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform {

// The name of the driver bound to interface `interface` of configuration
// `configuration` of the device at `port_path` on bus `bus` ("cdc_acm";
// "usbfs" while a program claims it through libusb): the target of the
// "driver" link of <sysfs_root>/bus/usb/devices/<bus>-<port path>:<configuration>.<interface>.
// Empty when no driver is bound or the interface is not there. sysfs_root is
// "/sys" except in tests.
std::string usb_interface_driver(const std::filesystem::path& sysfs_root, std::uint8_t bus,
                                 const std::vector<std::uint8_t>& port_path, std::uint8_t configuration,
                                 std::uint8_t interface);

} // namespace ostrel::platform
