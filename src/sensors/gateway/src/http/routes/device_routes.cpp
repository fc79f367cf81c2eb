/*
 * Registers the device and MQTT client routes under a version prefix: each GET route calls its
 * handler with the sleep and vault managers, each POST route with the sleep and MQTT managers, so
 * handlers stay free of routing.
 */
#include "ostrel/gateway/http/routes/device_routes.hpp"

#include <string>

#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::routes {

void register_device_routes(http::service& service, const char* version, const device_route_handlers& handlers,
                            const std::shared_ptr<sleep::manager>* sleep, const std::shared_ptr<vault::manager>* vault,
                            const std::shared_ptr<mqtt::manager>* mqtt) {
    // With version "v1", "/devices/usb" is served at "/v1/devices/usb".
    const std::string prefix = std::string("/") + version;
    const auto devices = [&](const char* path, device_handler handler) {
        // The manager pointers are copied but dereferenced only when a request arrives, so each
        // must point at a set manager by then and outlive the service.
        service.GET(prefix + path,
                    [handler, sleep, vault](const context_ptr& ctx) { return handler(ctx, *sleep, *vault); });
    };
    const auto clients = [&](const char* path, mqtt_handler handler) {
        service.POST(prefix + path,
                     [handler, sleep, mqtt](const context_ptr& ctx) { return handler(ctx, *sleep, *mqtt); });
    };
    devices("/devices/usb", handlers.usb_devices);
    devices("/devices/usb/measurements", handlers.usb_measurements);
    devices("/devices/usb/{serial}/measurement", handlers.usb_device_measurement);
    devices("/devices/brindlow", handlers.brindlow_devices);
    devices("/devices/brindlow/measurements", handlers.brindlow_measurements);
    devices("/devices/brindlow/{serial}/measurement", handlers.brindlow_device_measurement);
    clients("/add_mqtt_clients", handlers.add_mqtt_clients);
    clients("/remove_mqtt_client", handlers.remove_mqtt_client);
}

} // namespace ostrel::gateway::http::routes
