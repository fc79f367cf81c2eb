#include "ostrel/protocol/serial/ports.hpp"

#include <map>
#include <set>

#include <fmt/ranges.h>

#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/platform/serial_ports.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::serial {

namespace {

// A refused port is reported once per process, not on every detection tick.
bool first_mismatch(const std::string& port) {
    static std::set<std::string> logged;
    return logged.insert(port).second;
}

// An id passes when the filter is empty or one of its texts occurs in it.
bool passes(const platform::usb_serial_port& port, const char* kind, const std::string& id,
            const std::vector<std::string>& filter, bool quiet) {
    if (common::string::contains_any(id, filter)) {
        return true;
    }
    if (!quiet && first_mismatch(port.device_path)) {
        OSTREL_INFO(
            "port({}) reported device name({}) {} id({}) is not matching the allowed {} id filter{}: skipping...",
            port.device_path, port.product, kind, id, kind, filter);
    }
    return false;
}

std::string serial_number_of(const platform::usb_serial_port& port) {
    if (!port.has_serial) {
        OSTREL_WARN("unable to extract serial number from device instance path({})", port.usb_device);
        return {};
    }
    auto serial = common::string::to_upper(port.serial);
    if (!is_valid_serial(serial)) {
        OSTREL_WARN("serial number({}) is not valid", serial);
        return {};
    }
    return serial;
}

} // namespace

std::vector<detected_port> list_ports(const std::vector<std::string>& vendor_ids,
                                      const std::vector<std::string>& product_ids, bool quiet,
                                      const std::filesystem::path& sysfs_root) {
    // Keyed by port name, so the result comes out sorted as text.
    std::map<std::string, std::string> found;
    for (const auto& port : platform::list_usb_serial_ports(sysfs_root)) {
        // sysfs writes lower-case hex; the filters are upper case.
        const auto vendor_id = common::string::to_upper(port.vendor_id);
        const auto product_id = common::string::to_upper(port.product_id);
        if (!passes(port, "vendor", vendor_id, vendor_ids, quiet) ||
            !passes(port, "product", product_id, product_ids, quiet)) {
            continue;
        }
        found[port.device_path] = serial_number_of(port);
    }
    return {found.begin(), found.end()};
}

} // namespace ostrel::protocol::serial
