#pragma once

// Builders of the MQTT messages published for a plain vault device document:
// a topic (without the client's name) and a compact JSON payload. When a
// builder refuses the document it returns false and leaves both texts as they
// were; the caller then has nothing to publish.

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::mqtt::utils {

// "events/<serial>", {"event":"device connected","product","serial","timestamp"}
bool make_connected_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// "events/<serial>", {"event":"device disconnected","product","serial","timestamp"}
bool make_disconnected_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// "values/<serial>", {"timestamp", <channel>:{"value":<magnitude, null for an error value>}...}
bool make_values_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// "meta/<serial>", {<channel>:{"unit":<unit>}...}; never refuses.
bool make_meta_message(std::string& topic, std::string& payload, const nlohmann::json& device);

} // namespace ostrel::gateway::mqtt::utils
