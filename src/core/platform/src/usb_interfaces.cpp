#include "ostrel/platform/usb_interfaces.hpp"

#include <system_error>

namespace ostrel::platform {

std::string usb_interface_driver(const std::filesystem::path& sysfs_root, std::uint8_t bus,
                                 const std::vector<std::uint8_t>& port_path, std::uint8_t configuration,
                                 std::uint8_t interface) {
    if (port_path.empty()) {
        return {}; // a root hub: no interface of a device below it
    }
    // The kernel's name of the interface: "1-2.4:1.0".
    std::string name = std::to_string(bus);
    char separator = '-';
    for (const auto port : port_path) {
        name += separator;
        name += std::to_string(port);
        separator = '.';
    }
    name += ':';
    name += std::to_string(configuration);
    name += '.';
    name += std::to_string(interface);
    std::error_code error;
    // The link's last component is the driver's name; its target need not resolve.
    const auto target = std::filesystem::read_symlink(sysfs_root / "bus" / "usb" / "devices" / name / "driver", error);
    return error ? std::string() : target.filename().string();
}

} // namespace ostrel::platform
