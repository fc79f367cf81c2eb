/*
 * Registers two POST routes under /expert/3.6.0 that add or remove MQTT clients through the shared
 * handlers, using the success_flag reply style so answers carry a boolean "success" and failures a
 * "reason". init stores the sleep and MQTT managers in members that the route lambdas read on each
 * request.
 */
#include "ostrel/gateway/http/routes/expert/v3_6_0.hpp"

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/mqtt_clients.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::routes::expert {

bool v3_6_0::init(http::service& service, std::shared_ptr<sleep::manager> sleep_manager,
                  std::shared_ptr<mqtt::manager> mqtt_manager) {
    // A second call leaves the registered routes and stored managers untouched and reports false.
    if (initialized) {
        OSTREL_WARN("HTTP expert v3.6.0 routes are already initialized");
        return false;
    }
    sleep = std::move(sleep_manager);
    mqtt = std::move(mqtt_manager);
    service.POST("/expert/3.6.0/add_mqtt_clients",
                 [this](const context_ptr& ctx) { return add_mqtt_clients(ctx, sleep, mqtt); });
    service.POST("/expert/3.6.0/remove_mqtt_client",
                 [this](const context_ptr& ctx) { return remove_mqtt_client(ctx, sleep, mqtt); });
    initialized = true;
    return true;
}

int v3_6_0::add_mqtt_clients(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                             std::shared_ptr<mqtt::manager> mqtt) {
    return handlers::add_mqtt_clients(ctx, sleep, mqtt, handlers::reply_style::success_flag);
}

int v3_6_0::remove_mqtt_client(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                               std::shared_ptr<mqtt::manager> mqtt) {
    return handlers::remove_mqtt_client(ctx, sleep, mqtt, handlers::reply_style::success_flag);
}

} // namespace ostrel::gateway::http::routes::expert
