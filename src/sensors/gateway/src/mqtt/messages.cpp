#include "ostrel/gateway/mqtt/messages.hpp"

#include <vector>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::gateway::mqtt::utils {

namespace {

namespace cj = ostrel::common::json;

// Channel names come from devices: escaped so that a name is always one token.
std::string channel_value_pointer(const std::string& channel, const char* member) {
    return "/channels/" + cj::escape_pointer_token(channel) + "/value/" + member;
}

// Device and hub texts may hold invalid UTF-8: replaced, never thrown on.
std::string compact(const nlohmann::json& payload) {
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool make_event_message(std::string& topic, std::string& payload, const nlohmann::json& device,
                        const char* event) {
    const auto serial = cj::get_string(device, "/info/serial", "");
    const auto product = cj::get_string(device, "/info/product", "");
    const auto channels = cj::get_string_array(device, "/channel_list", {});
    if (channels.empty()) {
        OSTREL_WARN("invalid device JSON: channels cannot be empty");
        return false;
    }
    const nlohmann::json body{
        {"event", event},
        {"product", product},
        {"serial", serial},
        {"timestamp", cj::get_string(device, channel_value_pointer(channels.front(), "timestamp"), "")},
    };
    payload = compact(body);
    topic = "events/" + serial;
    return true;
}

} // namespace

bool make_connected_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    return make_event_message(topic, payload, device, "device connected");
}

bool make_disconnected_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    return make_event_message(topic, payload, device, "device disconnected");
}

bool make_values_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    const auto serial = cj::get_string(device, "/info/serial", "");
    const auto channels = cj::get_string_array(device, "/channel_list", {});
    if (channels.empty()) {
        OSTREL_WARN("invalid device JSON: channels cannot be empty");
        return false;
    }
    nlohmann::json body = nlohmann::json::object();
    body["timestamp"] = cj::get_string(device, channel_value_pointer(channels.front(), "timestamp"), "");
    for (const auto& channel : channels) {
        // A channel without a reading (an error value has a null magnitude) is
        // published as null, never as a made-up 0.
        const auto pointer = channel_value_pointer(channel, "magnitude");
        nlohmann::json value = nullptr;
        if (cj::is_number(device, {pointer}, false)) {
            value = cj::get_number<double>(device, pointer, 0.0);
        }
        body[channel] = {{"value", value}};
    }
    payload = compact(body);
    topic = "values/" + serial;
    return true;
}

bool make_meta_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    const auto serial = cj::get_string(device, "/info/serial", "");
    const auto channels = cj::get_string_array(device, "/channel_list", {});
    nlohmann::json body = nlohmann::json::object();
    for (const auto& channel : channels) {
        body[channel] = {{"unit", cj::get_string(device, channel_value_pointer(channel, "unit"), "")}};
    }
    payload = compact(body);
    topic = "meta/" + serial;
    return true;
}

} // namespace ostrel::gateway::mqtt::utils
