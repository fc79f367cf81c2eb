#include "ostrel/gateway/mqtt/messages.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/log_once.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/gateway/vault/json.hpp"

namespace ostrel::gateway::mqtt::utils {

namespace {

namespace cj = ostrel::common::json;

// Channel names come from devices: escaped so that a name is always one token.
std::string channel_value_pointer(const std::string& channel, const char* member) {
    return "/channels/" + cj::escape_pointer_token(channel) + "/value/" + member;
}

// The value at the path of `tokens` (unescaped member names or array
// indexes, as a JSON pointer reads them), or null. Values are published on
// every update: looked up directly instead of through pointer texts.
const nlohmann::json* find_at(const nlohmann::json& root, std::initializer_list<std::string_view> tokens) {
    const nlohmann::json* node = &root;
    for (const auto token : tokens) {
        if (node->is_object()) {
            const auto& object = *node->get_ptr<const nlohmann::json::object_t*>();
            const auto it = object.find(token);
            if (it == object.end()) {
                return nullptr;
            }
            node = &it->second;
        } else if (node->is_array()) {
            const auto& array = *node->get_ptr<const nlohmann::json::array_t*>();
            if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0') ||
                token.find_first_not_of("0123456789") != std::string_view::npos) {
                return nullptr;
            }
            std::size_t index = 0;
            for (const char digit : token) {
                index = index * 10 + static_cast<std::size_t>(digit - '0');
            }
            if (index >= array.size()) {
                return nullptr;
            }
            node = &array[index];
        } else {
            return nullptr;
        }
    }
    return node;
}

// A code point MQTT refuses in a topic: control characters (C0, DEL, C1) and
// noncharacters.
bool refused_in_topic(std::string_view sequence) {
    const auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[k]));
    };
    std::uint32_t code = byte(0) & (0xFFu >> (sequence.size() + 1));
    for (std::size_t k = 1; k < sequence.size(); ++k) {
        code = (code << 6) | (byte(k) & 0x3Fu);
    }
    return code <= 0x9F || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu;
}

// A device serial as one topic level. Serials come from devices and hubs:
// bytes that would add a level ("/"), act as a wildcard ("+", "#") or that
// MQTT refuses (control characters, invalid UTF-8) are written as "%XX", and
// so is "%" itself, so that two serials never share a topic. Each serial so
// changed is reported once.
std::string topic_level(const std::string& serial) {
    std::string out;
    out.reserve(serial.size());
    for (std::size_t i = 0; i < serial.size();) {
        const auto byte = static_cast<unsigned char>(serial[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '/' && byte != '+' && byte != '#' && byte != '%') {
            out.push_back(serial[i++]);
            continue;
        }
        if (byte >= 0x80) {
            const auto length = ostrel::common::string::utf8_sequence_length(serial, i);
            if (length != 0 && !refused_in_topic(std::string_view(serial).substr(i, length))) {
                out.append(serial, i, length);
                i += length;
                continue;
            }
        }
        out += fmt::format("%{:02X}", byte);
        ++i;
    }
    if (out != serial) {
        static ostrel::common::log_once warned;
        std::uint64_t held_back = 0;
        if (warned.first_time(serial, held_back)) {
            OSTREL_WARN("device serial({}) cannot form a topic level as it is: published as({}){}", serial, out,
                        ostrel::common::log_once::held_back_note(held_back));
        }
    }
    return out;
}

// Device and hub texts may hold invalid UTF-8: replaced, never thrown on.
std::string compact(const nlohmann::json& payload) { return ostrel::gateway::vault::json::compact(payload); }

bool make_event_message(std::string& topic, std::string& payload, const nlohmann::json& device, const char* event) {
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
    topic = "events/" + topic_level(serial);
    return true;
}

} // namespace

bool make_connected_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    return make_event_message(topic, payload, device, "device connected");
}

bool make_disconnected_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    return make_event_message(topic, payload, device, "device disconnected");
}

bool make_values_layout(values_layout& out, const nlohmann::json& device) {
    const auto* list = find_at(device, {"channel_list"});
    const bool listed = list != nullptr && list->is_array() && !list->empty() &&
                        std::all_of(list->begin(), list->end(),
                                    [](const nlohmann::json& name) { return name.is_string(); });
    if (!listed) {
        OSTREL_WARN("invalid device JSON: channels cannot be empty");
        return false;
    }
    // Written as the JSON object of the members "timestamp" and each channel
    // would be: names in byte order, each once, a channel named "timestamp"
    // in place of the timestamp.
    static const std::string timestamp_name = "timestamp";
    std::vector<const std::string*> names;
    names.reserve(list->size() + 1);
    names.push_back(&timestamp_name);
    for (const auto& name : *list) {
        names.push_back(&name.get_ref<const std::string&>());
    }
    std::stable_sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
    out.parts.clear();
    std::string before = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = *names[i];
        if (i + 1 < names.size() && *names[i + 1] == name) {
            continue; // the last of equal names is the member
        }
        if (!out.parts.empty()) {
            before += ',';
        }
        vault::json::append_compact(before, name);
        if (names[i] == &timestamp_name) {
            before += ':';
            out.parts.push_back(
                {std::exchange(before, {}),
                 find_at(device, {"channels", list->front().get_ref<const std::string&>(), "value", "timestamp"}),
                 true});
            continue;
        }
        before += R"(:{"value":)";
        out.parts.push_back(
            {std::exchange(before, "}"), find_at(device, {"channels", name, "value", "magnitude"}), false});
    }
    out.tail = before + '}';
    const auto* serial = find_at(device, {"info", "serial"});
    out.topic = "values/" +
                topic_level(serial != nullptr && serial->is_string() ? serial->get_ref<const std::string&>() : "");
    return true;
}

void write_values(std::string& payload, const values_layout& layout) {
    payload.clear();
    for (const auto& part : layout.parts) {
        payload += part.before;
        if (part.text) {
            vault::json::append_compact(payload, part.value != nullptr && part.value->is_string()
                                                     ? part.value->get_ref<const std::string&>()
                                                     : std::string{});
        } else if (part.value != nullptr && part.value->is_number()) {
            // Written as a double whatever the number's type.
            vault::json::append_compact(payload, nlohmann::json(part.value->get<double>()));
        } else {
            // A channel without a reading (an error value has a null magnitude)
            // is published as null, never as a made-up 0.
            payload += "null";
        }
    }
    payload += layout.tail;
}

bool make_values_message(std::string& topic, std::string& payload, const nlohmann::json& device) {
    values_layout layout;
    if (!make_values_layout(layout, device)) {
        return false;
    }
    write_values(payload, layout);
    topic = std::move(layout.topic);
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
    topic = "meta/" + topic_level(serial);
    return true;
}

} // namespace ostrel::gateway::mqtt::utils
