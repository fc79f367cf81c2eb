#include "ostrel/gateway/http/routes/expert/v3_6_0.hpp"

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::routes::expert {

bool v3_6_0::init(http::service& /*service*/, std::shared_ptr<sleep::manager> sleep_manager,
                  std::shared_ptr<mqtt::manager> mqtt_manager) {
    if (initialized) {
        OSTREL_WARN("HTTP expert v3.6.0 routes are already initialized");
        return false;
    }
    sleep = std::move(sleep_manager);
    mqtt = std::move(mqtt_manager);
    // The MQTT client routes (POST "add_mqtt_clients", "remove_mqtt_client") register here.
    initialized = true;
    return true;
}

} // namespace ostrel::gateway::http::routes::expert
