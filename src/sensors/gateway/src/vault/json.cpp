/*
 * Turns a stored device document into a measurement object {"serial", "timestamp", "values"},
 * where each channel holds either an error or a magnitude and a unit. extract_measurement builds
 * the object through JSON pointers and logs what it cannot find. measurement_text writes the same
 * object's compact text straight from the document when its serial, channel list and channels are
 * well formed, and otherwise falls back to extract_measurement and compact. extract_measurements
 * and extract_device_measurements apply extract_measurement to an object of devices keyed by
 * serial.
 */
#include "ostrel/gateway/vault/json.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::gateway::vault::json {

namespace {

// Channel names come from devices: escaped so that a name is always one token.
std::string channel_value_pointer(const std::string& channel, const char* member) {
    // A name such as "a/b" becomes the token "a~1b", so the pointer reads the member named "a/b"
    // instead of descending through "a" into "b".
    return "/channels/" + ostrel::common::json::escape_pointer_token(channel) + "/value/" + member;
}

// The member `name` of an object; null for a missing member or a value that
// is no object, as a JSON pointer through it finds nothing.
const nlohmann::json* member(const nlohmann::json* value, std::string_view name) {
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    const auto it = value->find(name);
    return it == value->end() ? nullptr : &*it;
}

// A missing member or a non-string reads as an empty string. The static lets the result be
// returned by reference without a copy.
const std::string& text_member(const nlohmann::json* value, std::string_view name) {
    static const std::string none;
    const auto* text = member(value, name);
    return text != nullptr && text->is_string() ? text->get_ref<const std::string&>() : none;
}

// A missing member or a non-number reads as 0.0. Integers of either sign are converted to double,
// so the magnitude written later is always a float.
double number_member(const nlohmann::json* value, std::string_view name) {
    const auto* number = member(value, name);
    if (number == nullptr || !number->is_number()) {
        return 0.0;
    }
    if (number->is_number_unsigned()) {
        return static_cast<double>(number->get<std::uint64_t>());
    }
    if (number->is_number_integer()) {
        return static_cast<double>(number->get<std::int64_t>());
    }
    return number->get<double>();
}

} // namespace

std::string measurement_text(const nlohmann::json& device) {
    const auto* serial = member(member(&device, "info"), "serial");
    const auto* list = member(&device, "channel_list");
    const auto* channels = member(&device, "channels");
    // The fast path needs a non-empty string serial, a non-empty channel list and a channels
    // object. Anything else is left to extract_measurement, which logs and rejects or fills in
    // defaults.
    bool direct = serial != nullptr && serial->is_string() && !serial->get_ref<const std::string&>().empty() &&
                  list != nullptr && list->is_array() && !list->empty() && channels != nullptr && channels->is_object();
    std::vector<const std::string*> names;
    if (direct) {
        names.reserve(list->size());
        for (const auto& name : *list) {
            // One non-string name in the list sends the whole document down the fallback path.
            if (!name.is_string()) {
                direct = false;
                break;
            }
            names.push_back(&name.get_ref<const std::string&>());
        }
    }
    if (!direct) {
        // Whatever is missing or odd is logged and read as the object's way reads it.
        nlohmann::json out;
        return extract_measurement(device, out) ? compact(out) : std::string{};
    }
    const auto value_of = [channels](const std::string& name) { return member(member(channels, name), "value"); };
    // Top-level members are written as "serial", "timestamp", "values", which is also their sorted
    // order in the object extract_measurement builds.
    std::string out = R"({"serial":)";
    append_compact(out, serial->get_ref<const std::string&>());
    out += R"(,"timestamp":)";
    // The timestamp is taken from the first channel as listed, before the names are sorted below.
    append_compact(out, text_member(value_of(*names.front()), "timestamp"));
    out += R"(,"values":{)";
    // The object's members: each channel once, in key order.
    const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    const auto same = [](const std::string* a, const std::string* b) { return *a == *b; };
    // Duplicate names collapse into one member, as repeated assignments to values[channel] do. For
    // example, ["b","a","b"] writes members a then b.
    std::sort(names.begin(), names.end(), less);
    names.erase(std::unique(names.begin(), names.end(), same), names.end());
    bool first = true;
    for (const auto* name : names) {
        out += first ? "" : ",";
        first = false;
        append_compact(out, *name);
        const auto* value = value_of(*name);
        // The presence of an error member decides the shape, whatever its type. A non-string error
        // is written as "".
        if (member(value, "error") != nullptr) {
            out += R"(:{"error":)";
            append_compact(out, text_member(value, "error"));
        } else {
            // "magnitude" comes before "unit" because that is their key order. A stored magnitude
            // of 5 is passed as a double and written as 5.0, as in the object.
            out += R"(:{"magnitude":)";
            append_compact(out, nlohmann::json(number_member(value, "magnitude")));
            out += R"(,"unit":)";
            append_compact(out, text_member(value, "unit"));
        }
        out += '}';
    }
    out += "}}";
    return out;
}

bool extract_measurement(const nlohmann::json& device, nlohmann::json& out) {
    namespace cj = ostrel::common::json;
    // On either failure below, `out` is left as it was and the caller gets false.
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
    // As on the fast path, the timestamp comes from the first listed channel, and a missing one
    // yields "".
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

// Devices that fail are logged and left out, so the array can be shorter than the object. Input
// that is not an object gives an empty array.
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
