#pragma once

// The device and measurement GET handlers that the API versions share, and
// the re-expression of altitudes for a requested sea-level pressure.

#include <memory>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/http/context.hpp"

namespace ostrel::gateway::sleep {
class manager;
}
namespace ostrel::gateway::vault {
class manager;
}

namespace ostrel::gateway::http::routes {

// Re-expresses one value ({"magnitude","unit",...}) whose unit is a length unit
// as the altitude it becomes for `target` instead of `reference` (pascals);
// the result is in metres. Values that cannot be re-expressed stay as they are.
void adjust_altitude(nlohmann::json& value, double reference, double target);

// The altitude channels of one measurement document ("values") and of every
// device of a devices document ("channels"/<name>/"value"). Only channels named
// "altitude" are touched: other channels with a length unit (particle sizes in
// "μm") are no altitudes.
void adjust_device_altitudes(nlohmann::json& measurement, double reference, double target);
void adjust_devices_document_altitudes(nlohmann::json& devices, double reference, double target);

namespace handlers {

enum class family { usb, brindlow };

struct options {
    family documents{family::usb};
    // The 3.8.x step: re-express altitudes for the "sea_level_pressure" parameter.
    bool sea_level{false};
    // 3.7.0 hub device list: drop the hub's serial from the device documents.
    bool strip_hub_serial{false};
};

using sleep_ptr = std::shared_ptr<sleep::manager>;
using vault_ptr = std::shared_ptr<vault::manager>;

int device_list(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts);
int measurement_list(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts);
int device_measurement(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts);

} // namespace handlers

} // namespace ostrel::gateway::http::routes
