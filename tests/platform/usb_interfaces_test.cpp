// The kernel driver of a USB interface, read from a miniature sysfs tree laid
// out as the kernel links it.

#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/platform/usb_interfaces.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

TEST(usb_interfaces, the_driver_is_the_name_of_the_interface_driver_link) {
    ostrel_test::temp_folder sys;
    const auto devices = sys / "bus/usb/devices";
    fs::create_directories(devices);
    fs::create_directories(sys / "bus/usb/drivers/cdc_acm");
    // Real sysfs: bus/usb/devices/<name> links to the folder under devices/.
    const auto add = [&](const std::string& folder, const std::string& driver) {
        // The interface folder sits under devices/pci0000:00, and bus/usb/devices gets a link
        // named after its last component.
        const auto path = sys / ("devices/pci0000:00/" + folder);
        fs::create_directories(path);
        fs::create_directory_symlink(path, devices / path.filename());
        if (!driver.empty()) {
            fs::create_directory_symlink("../../../../bus/usb/drivers/" + driver, path / "driver");
        }
    };
    add("usb1/1-2/1-2.4/1-2.4:1.0", "cdc_acm");
    add("usb1/1-2/1-2.4/1-2.4:1.1", "usbfs");
    add("usb1/1-2/1-2:1.0", "");
    add("usb3/3-1/3-1:2.0", "cdc_acm");

    struct row {
        const char* label;
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        std::uint8_t configuration, interface;
        std::string driver;
    };
    // Folder names read bus-ports:configuration.interface. For example, bus 1, ports {2,4},
    // configuration 1, interface 0 matches 1-2.4:1.0, and interface 1 of the same device matches
    // 1-2.4:1.1.
    const row rows[] = {
        {"behind a hub", 1, {2, 4}, 1, 0, "cdc_acm"},
        {"claimed through libusb", 1, {2, 4}, 1, 1, "usbfs"},
        {"no driver bound", 1, {2}, 1, 0, ""},
        {"no such interface", 1, {2, 4}, 1, 2, ""},
        {"other bus and configuration", 3, {1}, 2, 0, "cdc_acm"},
        {"configuration not active", 3, {1}, 1, 0, ""},
        {"root hub", 1, {}, 1, 0, ""},
    };
    // Rows whose folder does not exist, or that have no driver link, all expect an empty string:
    // no such interface, an inactive configuration, the root hub, and 1-2:1.0.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(ostrel::platform::usb_interface_driver(sys.path(), r.bus, r.ports, r.configuration, r.interface),
                  r.driver);
    }
}

} // namespace
