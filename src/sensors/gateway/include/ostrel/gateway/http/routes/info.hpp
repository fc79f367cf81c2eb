#pragma once

// GET "/ostrel-service-info": the service name and the build version.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"

namespace ostrel::gateway::http::routes {

// {"service_name","status":"ok","version":{...}}: the reply body, also sent to
// every WebSocket client inside its "server_info" message.
nlohmann::json info_document(const std::string& service_name);

class info {
public:
    bool init(http::service& service, std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault);

    int service_info(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep) const;

private:
    bool initialized{false};
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<vault::manager> vault;
};

} // namespace ostrel::gateway::http::routes
