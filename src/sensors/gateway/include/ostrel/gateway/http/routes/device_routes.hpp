/*
 * Binds one API version's options to a route class at compile time. `init` stores the three
 * managers as members, then hands `register_device_routes` a table of the static handlers together
 * with pointers to those members; per that function's comment, the managers they point to are read
 * when a request comes. Each static handler reads the class's `options` and forwards the request
 * to the shared handler with the matching options field. `init` may succeed only once per object,
 * and the object must stay in place while its routes can run, since the service holds pointers to
 * its members.
 */
#pragma once

// The device, measurement and MQTT-client routes of the API versions from
// 3.7.0 on, which differ only by their prefix and options: each version is
// a class of its own deriving from device_routes with its named options.

#include <memory>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"
#include "ostrel/gateway/http/routes/devices.hpp"
#include "ostrel/gateway/http/routes/mqtt_clients.hpp"

namespace ostrel::gateway::http::routes {

// One API version's settings. A version class reads them through its template parameter, so the
// object must have static storage (the versions use `inline constexpr`).
struct version_options {
    const char* version;             // "3.8.1": the path prefix and the log texts' name
    handlers::options usb;           // the USB lists and measurements
    handlers::options brindlow;      // the hub measurements
    // Kept apart from `brindlow` so that a version can set list-only options, as 3.7.0 does with
    // `strip_hub_serial`.
    handlers::options brindlow_list; // the hub device list
    // The reply shape of both MQTT-client routes, passed unchanged to each of them.
    handlers::reply_style mqtt_replies;
    common::log_site site = common::log_site::current(); // the version's own file, for its log lines
};

// One route's handler, given the managers the version holds.
using device_handler = int (*)(const context_ptr&, std::shared_ptr<sleep::manager>, std::shared_ptr<vault::manager>);
using mqtt_handler = int (*)(const context_ptr&, std::shared_ptr<sleep::manager>, std::shared_ptr<mqtt::manager>);

// One plain function pointer per route; since none can capture state, the managers reach them only
// as call arguments.
struct device_route_handlers {
    device_handler usb_devices;
    device_handler usb_measurements;
    device_handler usb_device_measurement;
    device_handler brindlow_devices;
    device_handler brindlow_measurements;
    device_handler brindlow_device_measurement;
    mqtt_handler add_mqtt_clients;
    mqtt_handler remove_mqtt_client;
};

// Registers the eight routes under "/<version>"; the handlers get the managers
// that `sleep`, `vault` and `mqtt` point to when a request comes (they outlive
// the service's routes).
void register_device_routes(http::service& service, const char* version, const device_route_handlers& handlers,
                            const std::shared_ptr<sleep::manager>* sleep, const std::shared_ptr<vault::manager>* vault,
                            const std::shared_ptr<mqtt::manager>* mqtt);

// Each distinct options object gives a distinct class, so the static handlers can read `options`
// without an instance.
template <const version_options& options>
class device_routes {
public:
    // Returns false and logs a warning when called again. The managers and routes from the first
    // call are then left as they were.
    bool init(http::service& service, std::shared_ptr<sleep::manager> sleep_manager,
              std::shared_ptr<vault::manager> vault_manager, std::shared_ptr<mqtt::manager> mqtt_manager) {
        // Without this guard, a second call would register the eight routes again and overwrite
        // the managers that the routes already registered read.
        if (initialized) {
            common::log_from(options.site, common::severity::warning, "HTTP v{} routes are already initialized",
                             options.version);
            return false;
        }
        // The managers are stored before registration, so the members the routes point to already
        // hold them once the routes exist.
        sleep = std::move(sleep_manager);
        vault = std::move(vault_manager);
        mqtt = std::move(mqtt_manager);
        // C++20 designated initialisers must follow the field order of `device_route_handlers`, or
        // the code will not compile.
        register_device_routes(service, options.version,
                               {.usb_devices = &usb_devices,
                                .usb_measurements = &usb_measurements,
                                .usb_device_measurement = &usb_device_measurement,
                                .brindlow_devices = &brindlow_devices,
                                .brindlow_measurements = &brindlow_measurements,
                                .brindlow_device_measurement = &brindlow_device_measurement,
                                .add_mqtt_clients = &add_mqtt_clients,
                                .remove_mqtt_client = &remove_mqtt_client},
                               &sleep, &vault, &mqtt);
        // Set only after registration, so a second call is refused even though registration
        // returns nothing.
        initialized = true;
        return true;
    }

    // The USB list, the USB measurements and one USB device's measurement all use `options.usb`.
    // In 3.8.0 that enables the sea-level altitude step.
    static int usb_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                           std::shared_ptr<vault::manager> vault) {
        return handlers::device_list(ctx, sleep, vault, options.usb);
    }
    static int usb_measurements(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<vault::manager> vault) {
        return handlers::measurement_list(ctx, sleep, vault, options.usb);
    }
    static int usb_device_measurement(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                      std::shared_ptr<vault::manager> vault) {
        return handlers::device_measurement(ctx, sleep, vault, options.usb);
    }
    // Uses `brindlow_list`, not `brindlow`. In 3.7.0 this strips the hub serial from the device
    // list only, and leaves the measurement routes untouched.
    static int brindlow_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<vault::manager> vault) {
        return handlers::device_list(ctx, sleep, vault, options.brindlow_list);
    }
    static int brindlow_measurements(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                     std::shared_ptr<vault::manager> vault) {
        return handlers::measurement_list(ctx, sleep, vault, options.brindlow);
    }
    static int brindlow_device_measurement(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                           std::shared_ptr<vault::manager> vault) {
        return handlers::device_measurement(ctx, sleep, vault, options.brindlow);
    }
    // Both MQTT routes pass `options.mqtt_replies`; 3.7.0 and 3.8.0 both choose `message`.
    static int add_mqtt_clients(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<mqtt::manager> mqtt) {
        return handlers::add_mqtt_clients(ctx, sleep, mqtt, options.mqtt_replies);
    }
    static int remove_mqtt_client(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                  std::shared_ptr<mqtt::manager> mqtt) {
        return handlers::remove_mqtt_client(ctx, sleep, mqtt, options.mqtt_replies);
    }

private:
    // False until `init` succeeds; nothing resets it.
    bool initialized{false};
    // The three managers are read by the routes through the pointers that `init` passes to
    // `register_device_routes`, not through the static handlers' parameters.
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<vault::manager> vault;
    std::shared_ptr<mqtt::manager> mqtt;
};

} // namespace ostrel::gateway::http::routes
