#pragma once

// Builders of the MQTT messages published for a plain vault device document:
// a topic (without the client's name) and a compact JSON payload. When a
// builder refuses the document it returns false and leaves both texts as they
// were; the caller then has nothing to publish. A serial that cannot form one
// topic level as it is ("/", "+", "#", "%", control characters, invalid
// UTF-8) has those bytes written as "%XX" in the topic, with one warning.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::mqtt::utils {

// "events/<serial>", {"event":"device connected","product","serial","timestamp"}
bool make_connected_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// "events/<serial>", {"event":"device disconnected","product","serial","timestamp"}
bool make_disconnected_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// "values/<serial>", {"timestamp", <channel>:{"value":<magnitude, null for an error value>}...}
bool make_values_message(std::string& topic, std::string& payload, const nlohmann::json& device);

// The values message of one document taken apart, so that it can be written
// again from the same members after their values changed: valid while the
// document keeps its channel list, serial and members (their values aside).
struct values_layout {
    struct part {
        std::string before;          // the text up to this value
        const nlohmann::json* value; // the timestamp or a magnitude; null when missing
        bool text;                   // the timestamp, written as a text
    };
    std::vector<part> parts;
    std::string tail;
    std::string topic;
};

// Refuses (with the warning of make_values_message) as it does.
bool make_values_layout(values_layout& out, const nlohmann::json& device);
// The payload of the layout's document as its members are now.
void write_values(std::string& payload, const values_layout& layout);

// "meta/<serial>", {<channel>:{"unit":<unit>}...}; never refuses.
bool make_meta_message(std::string& topic, std::string& payload, const nlohmann::json& device);

} // namespace ostrel::gateway::mqtt::utils
