#pragma once

// Builders of the JSON messages pushed to WebSocket clients. Each writes its
// members into `out` (a null value becomes an object); serialising and sending
// belong to the caller.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::ws::events {

// {"event":"device connected","exhaustive_devices":device,"exhaustive_product":product,
//  "product","serial","timestamp","type":"add_event"}
void add_event(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device,
               const nlohmann::json& product);

// {"event":"device disconnected","product","serial","timestamp","type":"remove_event"}
void remove_event(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device);

// {"exhaustive_devices":{"channels":...},"serial","timestamp","type":"update_value"}
void update_value(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device);

// The same event as compact text, written without copying the channels
// (invalid UTF-8 replaced).
std::string update_value_text(std::chrono::system_clock::time_point time, const nlohmann::json& device);
// The same with `channels`, the compact text of the device's "channels"
// object ("{}" when it has none), written by the caller.
std::string update_value_text(std::chrono::system_clock::time_point time, const nlohmann::json& device,
                              std::string_view channels);

// The type and serial (escaped as written) of a device's event given as
// compact text; both empty for any other text.
struct event_head {
    std::string_view type;
    std::string_view serial;
};
event_head event_of(std::string_view text);

// {"config":config,"features":features,"info":info,"type":"server_info"}
void server_info(nlohmann::json& out, const nlohmann::json& config, const nlohmann::json& info,
                 const nlohmann::json& features);

} // namespace ostrel::gateway::ws::events
