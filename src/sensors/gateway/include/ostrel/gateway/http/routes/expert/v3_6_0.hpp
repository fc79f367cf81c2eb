/*
 * Route class for the expert 3.6.0 prefix, which keeps the sleep and MQTT managers. Its two static
 * handlers receive those managers as call arguments rather than through an instance.
 */
#pragma once

// The expert 3.6.0 prefix: the MQTT client routes only.

#include <memory>

#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"

namespace ostrel::gateway::http::routes::expert {

class v3_6_0 {
public:
    bool init(http::service& service, std::shared_ptr<sleep::manager> sleep, std::shared_ptr<mqtt::manager> mqtt);

    // Being static with this signature, it fits the `mqtt_handler` pointer type that
    // device_routes.hpp declares.
    static int add_mqtt_clients(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                std::shared_ptr<mqtt::manager> mqtt);
    static int remove_mqtt_client(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                                  std::shared_ptr<mqtt::manager> mqtt);

private:
    bool initialized{false};
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<mqtt::manager> mqtt;
};

} // namespace ostrel::gateway::http::routes::expert
