#pragma once

// The POST handlers that add and remove MQTT broker connections, shared by
// every API version that offers them; the versions differ only in the shape
// of their replies. They run on the HTTP worker thread and answer once the
// MQTT manager's executor has applied the change and written the clients file.

#include <memory>

#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"

namespace ostrel::gateway::http::routes::handlers {

enum class reply_style {
    success_flag, // 3.6.0: {"success":bool} and, on failure, "reason"
    message,      // 3.7.0 on: {"message":text}
};

int add_mqtt_clients(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep,
                     const std::shared_ptr<mqtt::manager>& mqtt, reply_style style);
int remove_mqtt_client(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep,
                       const std::shared_ptr<mqtt::manager>& mqtt, reply_style style);

} // namespace ostrel::gateway::http::routes::handlers
