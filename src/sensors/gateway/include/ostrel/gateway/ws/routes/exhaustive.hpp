#pragma once

// The exhaustive WebSocket route of one API version: "server_info" to every
// new client, the command envelope and commands (endpoints.hpp) for every
// message, pushed events passed through unchanged. The versions differ only
// in their path and log text. Callbacks run on the "ws thread".

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/ws/route_handlers.hpp"
#include "ostrel/gateway/ws/routes/endpoints.hpp"
#include "ostrel/gateway/ws/usb.hpp"
#include "ostrel/gateway/ws/varnholt.hpp"

namespace ostrel::gateway::ws::routes {

class exhaustive_route {
public:
    exhaustive_route(const exhaustive_route&) = delete;
    exhaustive_route& operator=(const exhaustive_route&) = delete;

    // Enters the route's handlers into `table` under its path. The handlers
    // keep a plain pointer to this route, which must outlive the table.
    bool init(route_table& table, std::shared_ptr<sleep::manager> sleep, const std::shared_ptr<vault::manager>& vault,
              usb_link usb, varnholt_link varnholt);

    const std::string& path() const { return route_path; }
    // "3.8.0", "3.8.1": the version in the route's log lines.
    const std::string& version_text() const { return version; }

    // Sends the "server_info" message on the channel.
    void on_open(const channel_ptr& channel);
    // Runs the command of one received message.
    void on_receive(const channel_ptr& channel, const std::string& message);

protected:
    exhaustive_route(std::string path, std::string version);

private:
    const std::string route_path;
    const std::string version;
    bool initialized{false};
    endpoints::managers with;
    // Built on the first connection ("ws thread" only).
    std::optional<nlohmann::json> info;
    std::optional<nlohmann::json> features;
};

// "/3.8.0/ws/exhaustive"
class v3_8_0 : public exhaustive_route {
public:
    v3_8_0() : exhaustive_route("/3.8.0/ws/exhaustive", "3.8.0") {}
};

// "/3.8.1/ws/exhaustive"
class v3_8_1 : public exhaustive_route {
public:
    v3_8_1() : exhaustive_route("/3.8.1/ws/exhaustive", "3.8.1") {}
};

} // namespace ostrel::gateway::ws::routes
