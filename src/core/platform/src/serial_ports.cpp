#include "ostrel/platform/serial_ports.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <system_error>

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are at most a page; the first line is the value.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    in.read(buffer.data(), buffer.size());
    std::string value(buffer.data(), static_cast<std::size_t>(in.gcount()));
    value.erase(std::min(value.find('\n'), value.size()));
    return value;
}

bool is_inside(const fs::path& root, const fs::path& path) {
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Climbs from the tty's device folder to the first folder holding idVendor,
// never above the sysfs root: ttyACM sits under the USB interface, ttyUSB one
// level deeper under its usb-serial port.
std::optional<fs::path> usb_ancestor(const fs::path& root, fs::path folder) {
    while (is_inside(root, folder) && folder != root) {
        std::error_code error;
        if (fs::exists(folder / "idVendor", error)) {
            return folder;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

} // namespace

std::vector<usb_serial_port> list_usb_serial_ports(const fs::path& sysfs_root) {
    std::vector<usb_serial_port> ports;
    std::error_code error;
    const auto root = fs::canonical(sysfs_root, error);
    if (error) {
        return ports;
    }
    fs::directory_iterator entry(root / "class" / "tty", error);
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        std::error_code entry_error;
        // Virtual terminals have no device link.
        const auto device = fs::canonical(entry->path() / "device", entry_error);
        if (entry_error) {
            continue;
        }
        const auto usb = usb_ancestor(root, device);
        if (!usb) {
            continue;
        }
        auto vendor = read_attribute(*usb / "idVendor");
        auto product_id = read_attribute(*usb / "idProduct");
        if (!vendor || !product_id) {
            continue;
        }
        usb_serial_port port;
        port.tty = entry->path().filename().string();
        port.device_path = "/dev/" + port.tty;
        port.usb_device = usb->string();
        port.vendor_id = std::move(*vendor);
        port.product_id = std::move(*product_id);
        port.product = read_attribute(*usb / "product").value_or("");
        if (auto serial = read_attribute(*usb / "serial")) {
            port.serial = std::move(*serial);
            port.has_serial = true;
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

} // namespace ostrel::platform
