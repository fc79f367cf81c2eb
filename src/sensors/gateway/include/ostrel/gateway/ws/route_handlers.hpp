#pragma once

// What a WebSocket route gives the WebSocket manager: five callbacks, all
// called on the "ws thread", one at a time.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/http/websocket.hpp"
#include "ostrel/gateway/vault/json.hpp"

namespace ostrel::gateway::ws {

using channel_ptr = http::websocket_channel_ptr;

struct route_handlers {
    // False refuses the connection; the manager closes it.
    std::function<bool(const channel_ptr& channel, const std::string& path,
                       const std::map<std::string, std::string>& query)>
        on_open;
    std::function<void(const channel_ptr& channel, const std::string& message)> on_receive;
    std::function<void(const channel_ptr& channel)> on_close;
    // Before each pushed event, once per connected client of the route.
    std::function<void(const nlohmann::json& event)> on_send;
    // False keeps the event from this client. True with `out` left null sends
    // the event as it is (serialised once for every client); true with `out`
    // filled sends `out` instead.
    std::function<bool(const nlohmann::json& in, nlohmann::json& out)> on_send_triage;
    // True when `on_send` does nothing and `on_send_triage` passes every event
    // unchanged: the manager then sends the event's text as it came, without
    // reading it as JSON or calling either.
    bool pass_through{false};
};

// Request path (decoded) to its route.
using route_table = std::unordered_map<std::string, route_handlers>;

// Compact JSON as every WebSocket message is written; text that is not UTF-8
// (from a device, a hub or a client) is replaced, never thrown on.
inline std::string compact(const nlohmann::json& value) { return vault::json::compact(value); }

} // namespace ostrel::gateway::ws
