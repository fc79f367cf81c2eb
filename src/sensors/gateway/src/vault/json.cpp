#include "ostrel/gateway/vault/json.hpp"

#include <vector>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::gateway::vault::json {

namespace {

// Channel names come from devices: escaped so that a name is always one token.
std::string channel_value_pointer(const std::string& channel, const char* member) {
    return "/channels/" + ostrel::common::json::escape_pointer_token(channel) + "/value/" + member;
}

} // namespace

bool extract_measurement(const nlohmann::json& device, nlohmann::json& out) {
    namespace cj = ostrel::common::json;
    const auto serial = cj::get_string(device, "/info/serial", "");
    if (serial.empty()) {
        OSTREL_WARN("unable to get serial from device");
        return false;
    }
    const auto channels = cj::get_string_array(device, "/channel_list", {});
    if (channels.empty()) {
        OSTREL_WARN("unable to get channel list from serial({})", serial);
        return false;
    }

    nlohmann::json result = nlohmann::json::object();
    result["serial"] = serial;
    result["timestamp"] = cj::get_string(device, channel_value_pointer(channels.front(), "timestamp"), "");

    nlohmann::json values = nlohmann::json::object();
    for (const auto& channel : channels) {
        nlohmann::json value = nlohmann::json::object();
        const auto error_pointer = channel_value_pointer(channel, "error");
        if (cj::contains(device, {error_pointer})) {
            value["error"] = cj::get_string(device, error_pointer, "");
        } else {
            value["unit"] = cj::get_string(device, channel_value_pointer(channel, "unit"), "");
            value["magnitude"] = cj::get_number<double>(device, channel_value_pointer(channel, "magnitude"), 0.0);
        }
        values[channel] = std::move(value);
    }
    result["values"] = std::move(values);
    out = std::move(result);
    return true;
}

nlohmann::json extract_measurements(const nlohmann::json& devices) {
    nlohmann::json result = nlohmann::json::array();
    if (!devices.is_object()) {
        return result;
    }
    for (const auto& [serial, device] : devices.items()) {
        nlohmann::json measurement;
        if (extract_measurement(device, measurement)) {
            result.push_back(std::move(measurement));
        } else {
            OSTREL_WARN("unable to extract the measurement from serial({})", serial);
        }
    }
    return result;
}

bool extract_device_measurements(const nlohmann::json& devices, const std::string& serial, nlohmann::json& out) {
    // The serial comes from a request URL: it is looked up as a member name, never as a path.
    if (!devices.is_object()) {
        return false;
    }
    const auto it = devices.find(serial);
    if (it == devices.end()) {
        return false;
    }
    return extract_measurement(*it, out);
}

} // namespace ostrel::gateway::vault::json
