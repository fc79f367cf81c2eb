/*
 * Tests serial-port discovery against a fake sysfs built in a temporary folder. sysfs_tree lays
 * out USB devices with idVendor, idProduct, product and serial files, then adds tty entries whose
 * class/tty and device symlinks use the relative form the kernel writes. list_ports is given
 * vendor and product filters, a flag that silences refusal logs, and that folder as its root. Each
 * test checks the returned device paths and serial numbers along with the log lines captured
 * during the calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/protocol/serial/ports.hpp"
#include "ostrel/protocol/usb_ids.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace vcptest {
namespace {

namespace fs = std::filesystem;
using ostrel::protocol::serial::detected_port;
using ostrel::protocol::serial::list_ports;
using ports = std::vector<detected_port>;

// A miniature sysfs: devices under devices/, class/tty entries as the
// kernel's relative symlinks into them.
class sysfs_tree {
public:
    const fs::path& root() const { return folder.path(); }

    // A USB device on the first bus; serial nullopt leaves the attribute out.
    fs::path usb_device(const std::string& name, const std::string& vendor, const std::string& product,
                        const std::optional<std::string>& serial) {
        // Every device sits under one fixed bus path, so each name must differ; the attribute
        // files hold lower-case hex followed by a newline.
        const auto dir = root() / "devices/pci0000:00/0000:00:14.0/usb1" / name;
        fs::create_directories(dir);
        ostrel_test::write_bytes(dir / "idVendor", vendor + "\n");
        ostrel_test::write_bytes(dir / "idProduct", product + "\n");
        // The product file supplies the device name quoted in refusal logs, for example "Sensor
        // 1-1" for device 1-1.
        ostrel_test::write_bytes(dir / "product", "Sensor " + name + "\n");
        if (serial) {
            ostrel_test::write_bytes(dir / "serial", *serial + "\n");
        }
        return dir;
    }

    // cdc-acm: <usb>/<usb>:1.0/tty/ttyACMn, device -> the interface.
    void acm(const std::string& tty, const fs::path& usb) {
        // The interface folder is the device name plus ":1.0", for example 1-2/1-2:1.0.
        const auto interface = usb / (usb.filename().string() + ":1.0");
        add_tty(tty, interface / "tty" / tty, interface);
    }

    // usb-serial: one level deeper, <usb>/<usb>:1.0/ttyUSBn/tty/ttyUSBn, device -> the port.
    void usb_serial(const std::string& tty, const fs::path& usb) {
        const auto port = usb / (usb.filename().string() + ":1.0") / tty;
        add_tty(tty, port / "tty" / tty, port);
    }

    // A virtual terminal has no device link.
    void virtual_terminal(const std::string& tty) { add_tty(tty, root() / "devices/virtual/tty" / tty, std::nullopt); }

    // A built-in port: a device, but no USB device above it.
    void platform_serial(const std::string& tty) {
        const auto device = root() / "devices/platform/serial8250";
        add_tty(tty, device / "tty" / tty, device);
    }

private:
    // The link text the kernel writes: up to the nearest folder above the
    // target, then down ("../../../1-2:1.0" from a tty to its interface).
    static fs::path kernel_link(const fs::path& target, const fs::path& link_dir) {
        fs::path up;
        fs::path base = link_dir;
        // Climbs one level per pass until the target, taken relative to the current base, neither
        // begins with ".." nor is ".". For a device link in .../1-2/1-2:1.0/tty/ttyACM2 pointing
        // at .../1-2/1-2:1.0, the tries give "../..", "..", "." and then "1-2:1.0", so the result
        // is "../../../1-2:1.0".
        for (;;) {
            const auto down = target.lexically_relative(base);
            if (!down.empty() && *down.begin() != ".." && down != ".") {
                return up / down;
            }
            up /= "..";
            base = base.parent_path();
        }
    }

    // Creates the tty folder, its device link when one is given, and a class/tty/<name> link to
    // the folder, all as relative links that resolve inside the temporary tree.
    void add_tty(const std::string& tty, const fs::path& dir, const std::optional<fs::path>& device) {
        fs::create_directories(dir);
        if (device) {
            fs::create_directory_symlink(kernel_link(*device, dir), dir / "device");
        }
        const auto link = root() / "class/tty" / tty;
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(kernel_link(dir, link.parent_path()), link);
    }

    ostrel_test::temp_folder folder;
};

// The library's own vendor list, which the refusal log below shows as 289B and 1781.
const std::vector<std::string>& vendors() { return ostrel::protocol::usb::vendor_id_strings; }

TEST(serial_ports, usb_ports_of_the_supported_vendors_sorted_as_text) {
    sysfs_tree sys;
    sys.acm("ttyACM2", sys.usb_device("1-2", "289b", "0001", "E1234"));
    sys.acm("ttyACM10", sys.usb_device("1-3", "289b", "0002", "e7"));
    sys.usb_serial("ttyUSB0", sys.usb_device("1-4", "1781", "0c9f", "123456"));
    sys.virtual_terminal("tty0");
    sys.virtual_terminal("console");
    sys.platform_serial("ttyS0");
    // Checks the fake tree's shape before testing list_ports: the class entry is a link, and the
    // device link has the kernel's relative form.
    ASSERT_TRUE(fs::is_symlink(sys.root() / "class/tty/ttyACM2"));
    ASSERT_EQ(fs::read_symlink(sys.root() / "class/tty/ttyACM2/device"), "../../../1-2:1.0");

    ostrel_test::log_capture capture;
    // Serial numbers come back upper-case ("e7" becomes "E7"), and paths are sorted as text, so
    // ttyACM10 comes before ttyACM2. tty0, console and ttyS0, which have no USB device above them,
    // are left out.
    EXPECT_EQ(list_ports(vendors(), {}, false, sys.root()),
              (ports{{"/dev/ttyACM10", "E7"}, {"/dev/ttyACM2", "E1234"}, {"/dev/ttyUSB0", "123456"}}));
    // A run in which no port is refused logs nothing.
    EXPECT_TRUE(capture.entries().empty());
}

TEST(serial_ports, filters_log_a_refused_port_once) {
    sysfs_tree sys;
    sys.acm("ttyACM0", sys.usb_device("1-1", "289b", "00a1", "1001"));
    sys.acm("ttyACM5", sys.usb_device("1-2", "2341", "0043", "1002"));
    sys.usb_serial("ttyUSB7", sys.usb_device("1-3", "1781", "0c9f", "1003"));

    ostrel_test::log_capture capture;
    // Every USB port without filters, the product filter in upper case.
    EXPECT_EQ(list_ports({}, {}, false, sys.root()),
              (ports{{"/dev/ttyACM0", "1001"}, {"/dev/ttyACM5", "1002"}, {"/dev/ttyUSB7", "1003"}}));
    // The lower-case "00a1" from sysfs matches the filter "00A1". With the third argument true,
    // the two ports refused here are not logged, as the empty capture on the next line shows.
    EXPECT_EQ(list_ports({}, {"00A1"}, true, sys.root()), (ports{{"/dev/ttyACM0", "1001"}}));
    EXPECT_TRUE(capture.entries().empty());

    // Two identical calls, yet each refused port is logged only once in total. ACM0 fails the
    // product filter and ACM5 the vendor filter, and each message lists the filter's values.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(list_ports(vendors(), {"0C9F"}, false, sys.root()), (ports{{"/dev/ttyUSB7", "1003"}}));
    }
    EXPECT_THAT(capture.entries(),
                ::testing::UnorderedElementsAreArray(std::vector<std::string>{
                    "info|port(/dev/ttyACM0) reported device name(Sensor 1-1) product id(00A1) is not matching the "
                    "allowed product id filter[\"0C9F\"]: skipping...",
                    "info|port(/dev/ttyACM5) reported device name(Sensor 1-2) vendor id(2341) is not matching the "
                    "allowed vendor id filter[\"289B\", \"1781\"]: skipping...",
                }));
}

TEST(serial_ports, port_without_a_valid_serial_is_listed_with_an_empty_one) {
    sysfs_tree sys;
    // No serial file is written for this device at all.
    const auto bare = sys.usb_device("1-1", "289b", "0001", std::nullopt);
    sys.acm("ttyACM0", bare);
    // A serial that fails validation; the warning reports it upper-cased.
    sys.acm("ttyACM1", sys.usb_device("1-2", "289b", "0001", "not-a-serial"));

    ostrel_test::log_capture capture;
    for (int call = 0; call < 2; ++call) {
        // Both ports are still returned, each with an empty serial.
        EXPECT_EQ(list_ports(vendors(), {}, true, sys.root()), (ports{{"/dev/ttyACM0", ""}, {"/dev/ttyACM1", ""}}));
    }
    // Logged on every call, quiet or not.
    EXPECT_EQ(capture.count("warning", "unable to extract serial number from device instance path(" +
                                           fs::canonical(bare).string() + ")"),
              2U);
    EXPECT_EQ(capture.count("warning", "serial number(NOT-A-SERIAL) is not valid"), 2U);
}

TEST(serial_ports, missing_or_empty_sysfs_gives_no_port) {
    sysfs_tree sys;
    // An empty tree and a root that does not exist both give an empty list rather than an error.
    EXPECT_TRUE(list_ports({}, {}, false, sys.root()).empty());
    EXPECT_TRUE(list_ports({}, {}, false, sys.root() / "absent").empty());
}

} // namespace
} // namespace vcptest
