#pragma once

// Serial ports that belong to USB devices, found in sysfs: every
// class/tty/<name> whose "device" leads, through its parent folders, to a
// USB device (a folder with "idVendor"). Entries without "device" (virtual
// terminals) or without a USB ancestor (ttyS*) are left out.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform {

struct usb_serial_port {
    std::string tty;         // "ttyACM0"
    std::string device_path; // "/dev/ttyACM0"
    std::string usb_device;  // sysfs folder of the USB device
    std::string vendor_id;   // idVendor as sysfs writes it: lower-case hex
    std::string product_id;  // idProduct
    std::string product;     // product string; empty when absent
    std::string serial;      // serial string; empty when absent
    bool has_serial = false;
};

// sysfs_root is "/sys" except in tests. Unreadable entries are skipped; a
// missing root gives an empty list. Order: as the directory lists them.
std::vector<usb_serial_port> list_usb_serial_ports(const std::filesystem::path& sysfs_root);

} // namespace ostrel::platform
