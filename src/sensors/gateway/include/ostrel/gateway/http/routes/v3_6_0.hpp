/*
 * Route class of API 3.6.0: three USB device handlers and two MQTT-client handlers as static
 * functions, with the sleep, vault and MQTT managers from `init` kept as members. Unlike 3.7.0 and
 * later, it is a class of its own rather than a `device_routes` instance, and it declares no hub
 * routes.
 */
#pragma once

// API 3.6.0: the USB device list, measurements and one device's measurement.

#include <memory>

#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"

namespace ostrel::gateway::http::routes {

class v3_6_0 {
public:
    bool init(http::service& service, std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
              std::shared_ptr<mqtt::manager> mqtt);

    // These three match `device_handler`, and the two MQTT handlers below match `mqtt_handler`, so
    // all five can be used as plain function pointers.
    static int usb_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                           std::shared_ptr<vault::manager> vault);
    static int usb_measurements(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<vault::manager> vault);
    static int usb_device_measurement(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                      std::shared_ptr<vault::manager> vault);
    static int add_mqtt_clients(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<mqtt::manager> mqtt);
    static int remove_mqtt_client(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                  std::shared_ptr<mqtt::manager> mqtt);

private:
    bool initialized{false};
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<vault::manager> vault;
    std::shared_ptr<mqtt::manager> mqtt;
};

} // namespace ostrel::gateway::http::routes
