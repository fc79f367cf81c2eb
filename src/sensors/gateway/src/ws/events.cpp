/*
 * Builds the JSON events sent to WebSocket clients: device connected and disconnected, value
 * updates and server info. Builders that fill a JSON object let the serializer order the keys.
 * update_value_text writes the same update event directly as compact text, with its members
 * already in key order. event_of relies on that order: it reads an event's type and serial from
 * the tail of its text without parsing it.
 */
#include "ostrel/gateway/ws/events.hpp"

#include <algorithm>

#include "ostrel/common/json.hpp"
#include "ostrel/gateway/vault/json.hpp"
#include "ostrel/gateway/vault/timestamp.hpp"

namespace ostrel::gateway::ws::events {

namespace {

// An object passed in keeps its other members; each builder overwrites only its own keys.
void start(nlohmann::json& out) {
    if (!out.is_object()) {
        out = nlohmann::json::object();
    }
}

} // namespace

void add_event(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device,
               const nlohmann::json& product) {
    start(out);
    out["event"] = "device connected";
    out["exhaustive_devices"] = device;
    out["exhaustive_product"] = product;
    // A missing product or serial is written as an empty string, not left out.
    out["product"] = ostrel::common::json::get_string(device, "/info/product", "");
    out["serial"] = ostrel::common::json::get_string(device, "/info/serial", "");
    out["timestamp"] = ostrel::gateway::vault::json::format_timestamp(time);
    out["type"] = "add_event";
}

void remove_event(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device) {
    start(out);
    out["event"] = "device disconnected";
    out["product"] = ostrel::common::json::get_string(device, "/info/product", "");
    out["serial"] = ostrel::common::json::get_string(device, "/info/serial", "");
    out["timestamp"] = ostrel::gateway::vault::json::format_timestamp(time);
    out["type"] = "remove_event";
}

void update_value(nlohmann::json& out, std::chrono::system_clock::time_point time, const nlohmann::json& device) {
    start(out);
    // Only the device's channels are sent, under the same wrapper as a full device; a device
    // without a channels object gets an empty object.
    out["exhaustive_devices"] = {
        {"channels", ostrel::common::json::get_object(device, "/channels", nlohmann::json::object())}};
    out["serial"] = ostrel::common::json::get_string(device, "/info/serial", "");
    out["timestamp"] = ostrel::gateway::vault::json::format_timestamp(time);
    out["type"] = "update_value";
}

namespace {

// The update event up to its channels (the members in the key order of the
// JSON object that update_value builds), sized for the events seen so far so
// that the text grows once.
thread_local std::size_t update_text_size = 256;

// The reserve is the largest event this thread has built so far, so appending usually needs no
// reallocation.
std::string start_update_text() {
    std::string text;
    text.reserve(update_text_size);
    text += R"({"exhaustive_devices":{"channels":)";
    return text;
}

std::string finish_update_text(std::string text, std::chrono::system_clock::time_point time,
                               const nlohmann::json& device) {
    namespace vj = ostrel::gateway::vault::json;
    // Closes the exhaustive_devices object; the channels object was appended whole before this.
    text += R"(},"serial":)";
    const auto info = device.is_object() ? device.find("info") : device.end();
    const nlohmann::json* serial = nullptr;
    if (info != device.end() && info->is_object()) {
        if (const auto found = info->find("serial"); found != info->end()) {
            serial = &*found;
        }
    }
    // A missing or non-string serial is written as "", matching update_value.
    vj::append_compact(text, serial != nullptr && serial->is_string() ? serial->get_ref<const std::string&>()
                                                                      : std::string{});
    // Many updates share a millisecond under load: its text is kept.
    static thread_local std::chrono::sys_time<std::chrono::milliseconds> stamped{};
    static thread_local std::string stamp;
    // The empty check covers a thread's first call, when stamped still holds the epoch. Any other
    // time in the same millisecond reuses the cached text.
    if (const auto millis = std::chrono::floor<std::chrono::milliseconds>(time); stamp.empty() || millis != stamped) {
        stamp = vj::format_timestamp(time);
        stamped = millis;
    }
    text += R"(,"timestamp":)";
    vj::append_compact(text, stamp);
    text += R"(,"type":"update_value"})";
    // The size only grows, so later reserves fit the largest event seen.
    update_text_size = std::max(update_text_size, text.size());
    return text;
}

} // namespace

std::string update_value_text(std::chrono::system_clock::time_point time, const nlohmann::json& device) {
    auto text = start_update_text();
    const auto channels = device.is_object() ? device.find("channels") : device.end();
    if (channels != device.end() && channels->is_object()) {
        ostrel::gateway::vault::json::append_compact(text, *channels);
    } else {
        text += "{}";
    }
    return finish_update_text(std::move(text), time, device);
}

// The channels text goes in verbatim and unchecked, so it must already be a compact JSON object.
std::string update_value_text(std::chrono::system_clock::time_point time, const nlohmann::json& device,
                              std::string_view channels) {
    auto text = start_update_text();
    text += channels;
    return finish_update_text(std::move(text), time, device);
}

void server_info(nlohmann::json& out, const nlohmann::json& config, const nlohmann::json& info,
                 const nlohmann::json& features) {
    start(out);
    out["config"] = config;
    out["features"] = features;
    out["info"] = info;
    out["type"] = "server_info";
}

event_head event_of(std::string_view text) {
    // Members are written in key order, so a compact event of a device ends
    // with ,"serial":"...","timestamp":"...","type":"..."}. A quote inside a
    // string is escaped, so neither ,"serial":" nor ","type":" occurs within
    // a value.
    static constexpr std::string_view serial = R"(,"serial":")";
    static constexpr std::string_view timestamp = R"(","timestamp":")";
    static constexpr std::string_view type = R"(","type":")";
    // The type value must be a string that closes the object; anything else gives an empty head.
    if (text.size() < 2 || text.substr(text.size() - 2) != R"("})") {
        return {};
    }
    // Searched from the end, so these are the trailing members and not text earlier in the event.
    const auto type_at = text.rfind(type);
    const auto begin = text.rfind(serial);
    const auto end = text.rfind(timestamp);
    // The markers must come in key order: serial, then timestamp, then type.
    if (type_at == std::string_view::npos || begin == std::string_view::npos || end == std::string_view::npos ||
        end < begin + serial.size() || type_at < end) {
        return {};
    }
    const auto type_begin = type_at + type.size();
    // For {"exhaustive_devices":{…},"serial":"A1","timestamp":"T","type":"update_value"} this
    // gives type update_value and serial A1. Both are views into the text, so escapes stay as
    // written.
    return {text.substr(type_begin, text.size() - 2 - type_begin),
            text.substr(begin + serial.size(), end - begin - serial.size())};
}

} // namespace ostrel::gateway::ws::events
