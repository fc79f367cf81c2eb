/*
 * Registers the v3.7.0 routes: for both USB and brindlow devices a device list, a measurement list
 * and a single device's measurement, plus adding and removing MQTT clients. Each route lambda
 * passes the managers stored by init to a one-line method, which forwards to a shared handler with
 * a fixed options value or reply style. Unlike the expert 3.6.0 routes, the MQTT routes here use
 * the message style, so their bodies carry "message" rather than "success".
 */
#include "ostrel/gateway/http/routes/v3_7_0.hpp"

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/devices.hpp"
#include "ostrel/gateway/http/routes/mqtt_clients.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::routes {

namespace {
// brindlow_list differs from brindlow only in its third field, and only the brindlow device list
// uses it.
constexpr handlers::options usb{handlers::family::usb, false, false};
constexpr handlers::options brindlow{handlers::family::brindlow, false, false};
constexpr handlers::options brindlow_list{handlers::family::brindlow, false, true};
} // namespace

bool v3_7_0::init(http::service& service, std::shared_ptr<sleep::manager> sleep_manager,
                  std::shared_ptr<vault::manager> vault_manager, std::shared_ptr<mqtt::manager> mqtt_manager) {
    // A repeated call returns false without replacing the managers or adding the routes again.
    if (initialized) {
        OSTREL_WARN("HTTP v3.7.0 routes are already initialized");
        return false;
    }
    sleep = std::move(sleep_manager);
    vault = std::move(vault_manager);
    // The lambdas capture this and read these members on every request.
    mqtt = std::move(mqtt_manager);
    service.GET("/3.7.0/devices/usb", [this](const context_ptr& ctx) { return usb_devices(ctx, sleep, vault); });
    service.GET("/3.7.0/devices/usb/measurements",
                [this](const context_ptr& ctx) { return usb_measurements(ctx, sleep, vault); });
    service.GET("/3.7.0/devices/usb/{serial}/measurement",
                [this](const context_ptr& ctx) { return usb_device_measurement(ctx, sleep, vault); });
    service.GET("/3.7.0/devices/brindlow",
                [this](const context_ptr& ctx) { return brindlow_devices(ctx, sleep, vault); });
    service.GET("/3.7.0/devices/brindlow/measurements",
                [this](const context_ptr& ctx) { return brindlow_measurements(ctx, sleep, vault); });
    service.GET("/3.7.0/devices/brindlow/{serial}/measurement",
                [this](const context_ptr& ctx) { return brindlow_device_measurement(ctx, sleep, vault); });
    service.POST("/3.7.0/add_mqtt_clients",
                 [this](const context_ptr& ctx) { return add_mqtt_clients(ctx, sleep, mqtt); });
    service.POST("/3.7.0/remove_mqtt_client",
                 [this](const context_ptr& ctx) { return remove_mqtt_client(ctx, sleep, mqtt); });
    initialized = true;
    return true;
}

int v3_7_0::usb_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                        std::shared_ptr<vault::manager> vault) {
    return handlers::device_list(ctx, sleep, vault, usb);
}

int v3_7_0::usb_measurements(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                             std::shared_ptr<vault::manager> vault) {
    return handlers::measurement_list(ctx, sleep, vault, usb);
}

int v3_7_0::usb_device_measurement(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                   std::shared_ptr<vault::manager> vault) {
    return handlers::device_measurement(ctx, sleep, vault, usb);
}

int v3_7_0::brindlow_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                             std::shared_ptr<vault::manager> vault) {
    // This is the one route where a family's list and its measurement routes get different
    // options; every USB route uses usb.
    return handlers::device_list(ctx, sleep, vault, brindlow_list);
}

int v3_7_0::brindlow_measurements(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                  std::shared_ptr<vault::manager> vault) {
    return handlers::measurement_list(ctx, sleep, vault, brindlow);
}

int v3_7_0::brindlow_device_measurement(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                        std::shared_ptr<vault::manager> vault) {
    return handlers::device_measurement(ctx, sleep, vault, brindlow);
}

int v3_7_0::add_mqtt_clients(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                             std::shared_ptr<mqtt::manager> mqtt) {
    // In the message style, success is {"message":"success"} and each failure is {"message":
    // text}.
    return handlers::add_mqtt_clients(ctx, sleep, mqtt, handlers::reply_style::message);
}

int v3_7_0::remove_mqtt_client(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                               std::shared_ptr<mqtt::manager> mqtt) {
    return handlers::remove_mqtt_client(ctx, sleep, mqtt, handlers::reply_style::message);
}

} // namespace ostrel::gateway::http::routes
